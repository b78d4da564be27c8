// The texts of the socket error numbers, one table for every platform.
#include "net/SocketErrors.h"

namespace {

// Pairs one sock:: error number with its text. Entries are constant data, so lookups from several
// threads need no lock.
struct SocketText {
    // In the Winsock numbering, so a raw POSIX errno must be mapped before lookup: Linux's 111 for
    // a refused connection matches no entry, while 10061 does.
    int code;
    // Points to a string literal, which lives as long as the program; nobody frees it.
    const char* text;
};

// Rows stand in ascending code order for reading only, as the search doesn't rely on it. If a code
// were entered twice, the first row would win.
constexpr SocketText kSocketTexts[] = {
    {sock::kEINTR, "Interrupted system call."},
    {sock::kEBADF, "Bad file number."},
    {sock::kEACCES, "Access denied."},
    {sock::kEFAULT, "Bad address."},
    {sock::kEINVAL, "Invalid argument."},
    {sock::kEMFILE, "Too many open files."},
    {sock::kEWOULDBLOCK, "Operation would block. "},
    {sock::kEINPROGRESS, "Operation now in progress."},
    {sock::kEALREADY, "Operation already in progress."},
    {sock::kENOTSOCK, "Socket operation on non-socket."},
    {sock::kEDESTADDRREQ, "Destination address required."},
    {sock::kEMSGSIZE, "Message too long."},
    {sock::kEPROTOTYPE, "Protocol wrong type for socket."},
    {sock::kENOPROTOOPT, "Bad protocol option."},
    {sock::kEPROTONOSUPPORT, "Protocol not supported."},
    {sock::kESOCKTNOSUPPORT, "Socket type not supported."},
    {sock::kEOPNOTSUPP, "Operation not supported on socket."},
    {sock::kEPFNOSUPPORT, "Protocol family not supported."},
    {sock::kEAFNOSUPPORT, "Address family not supported by protocol family."},
    {sock::kEADDRINUSE, "Address already in use."},
    {sock::kEADDRNOTAVAIL, "Cannot assign requested address."},
    {sock::kENETDOWN, "Network is down."},
    {sock::kENETUNREACH, "Network is unreachable."},
    {sock::kENETRESET, "Net dropped connection or reset."},
    {sock::kECONNABORTED, "Software caused connection abort."},
    {sock::kECONNRESET, "Connection reset by peer."},
    {sock::kENOBUFS, "No buffer space available."},
    {sock::kEISCONN, "Socket is already connected."},
    {sock::kENOTCONN, "Socket is not connected."},
    {sock::kESHUTDOWN, "Cannot send or receive after socket is closed."},
    {sock::kETOOMANYREFS, "Too many references, cannot splice."},
    {sock::kETIMEDOUT, "Connection timed out."},
    {sock::kECONNREFUSED, "Connection refused."},
    {sock::kELOOP, "Too many levels of symbolic links."},
    {sock::kENAMETOOLONG, "File name too long."},
    {sock::kEHOSTDOWN, "Host is down."},
    {sock::kEHOSTUNREACH, "No route to host."},
    {sock::kENOTEMPTY, "Directory not empty"},
    {sock::kHOST_NOT_FOUND, "Host not found."},
    {sock::kTRY_AGAIN, "Temporary failure in name resolution."},
    {sock::kNO_RECOVERY, "Non-recoverable failure in name resolution."},
};

}  // namespace

// Scans the table from the top and hands back the stored pointer without copying, so callers may
// keep it but must not modify or free it.
const char* SocketErrorText(int code) {
    for (const auto& entry : kSocketTexts)
        if (entry.code == code) return entry.text;
    // An unlisted code, such as 0 or 10012, ends here with a valid empty string rather than null,
    // so the result can be appended to a message unchecked.
    return "";
}

namespace sock {

bool ErrorClosesSocket(int err, Call call) {
    if (err == kECONNABORTED || err == kESHUTDOWN) return true;
    return err == kECONNRESET && call == Call::kSend;
}

bool IsAbortOrReset(int err) { return err == kECONNABORTED || err == kECONNRESET; }

}  // namespace sock
