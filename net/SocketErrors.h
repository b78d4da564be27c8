// Socket error numbers and their texts. The numbers are the Windows Sockets
// numbers on every platform: the Windows backend gets them from Winsock,
// the POSIX backend maps errno values onto them, and the portable layer
// and the texts newsreaders see ("Socket Error # 10061" CR LF
// "Connection refused.") use them alone.
#pragma once

namespace sock {

enum : int {
    kEINTR = 10004,
    kEBADF = 10009,
    kEACCES = 10013,
    kEFAULT = 10014,
    kEINVAL = 10022,
    kEMFILE = 10024,
    kEWOULDBLOCK = 10035,
    kEINPROGRESS = 10036,
    kEALREADY = 10037,
    kENOTSOCK = 10038,
    kEDESTADDRREQ = 10039,
    kEMSGSIZE = 10040,
    kEPROTOTYPE = 10041,
    kENOPROTOOPT = 10042,
    kEPROTONOSUPPORT = 10043,
    kESOCKTNOSUPPORT = 10044,
    kEOPNOTSUPP = 10045,
    kEPFNOSUPPORT = 10046,
    kEAFNOSUPPORT = 10047,
    kEADDRINUSE = 10048,
    kEADDRNOTAVAIL = 10049,
    kENETDOWN = 10050,
    kENETUNREACH = 10051,
    kENETRESET = 10052,
    kECONNABORTED = 10053,
    kECONNRESET = 10054,
    kENOBUFS = 10055,
    kEISCONN = 10056,
    kENOTCONN = 10057,
    kESHUTDOWN = 10058,
    kETOOMANYREFS = 10059,
    kETIMEDOUT = 10060,
    kECONNREFUSED = 10061,
    kELOOP = 10062,
    kENAMETOOLONG = 10063,
    kEHOSTDOWN = 10064,
    kEHOSTUNREACH = 10065,
    kENOTEMPTY = 10066,
    kHOST_NOT_FOUND = 11001,
    kTRY_AGAIN = 11002,
    kNO_RECOVERY = 11003,
};

// Which errors of a socket call close the connection's socket at once, so
// that it counts as disconnected from then on. An aborted connection
// (ECONNABORTED: the system gave it up) or a shut-down one (ESHUTDOWN) can
// carry nothing more either way, whatever the call was. A reset
// (ECONNRESET) closes the socket when a send reports it: nothing more can
// be sent. A receive that reports a reset leaves the socket open: the error
// goes up to the connection thread, which reports it as the session's end
// and then disconnects (IsAbortOrReset).
enum class Call { kReceive, kSend };
bool ErrorClosesSocket(int err, Call call);

// The errors by which the peer or the system ended a connection: after one,
// the connection thread disconnects its client.
bool IsAbortOrReset(int err);

}  // namespace sock

// The text for a socket error number; empty for numbers not listed.
const char* SocketErrorText(int code);
