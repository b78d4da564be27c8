// The replies of the login dialogue in its standard form: before the login
// the proxy answers as a news server that requires authentication (RFC 3977,
// RFC 4643, RFC 4642), so that newsreaders which wait to be asked for a login
// (a 480 reply) log in by themselves, and every line gets a numeric reply.
// Only text here, free of sockets, so that it can be tested and fuzzed on
// its own; the dialogue (IdMappedPortNNTP.cpp) sends it.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace standard_replies {

// What a line from the newsreader asks, by its first words (ASCII letters
// in any case, arguments ignored).
enum class Command {
    Capabilities,
    ModeReader,
    Quit,
    AuthinfoUser,
    AuthinfoPass,
    AuthinfoSasl,
    AuthinfoOther,
    StartTls,
    Other,
};
Command Classify(std::string_view line);

// The one-line reply to a command whose reply never varies (a password
// before a user, SASL, other AUTHINFO forms, STARTTLS); nullptr for the
// others.
const char* FixedReply(Command command);

// The capability list, every line ending in CR LF, the final "." included.
// Before a MODE READER it offers MODE-READER, so that newsreaders send one
// (and the proxy can replay it); after one, READER. With `startTls` it
// lists STARTTLS; without `userNow` AUTHINFO stands without USER (RFC 4643:
// a login is possible, only not yet: it needs TLS first).
std::string CapabilityList(bool readerMode, std::string_view version, bool startTls = false,
                           bool userNow = true);

// "480 Authentication required: log in with AUTHINFO USER user#host[:port]",
// with the configured separator.
std::string AuthenticationRequired(std::string_view separator);
// "481 No news server named: log in with AUTHINFO USER user#host[:port]".
std::string NoServerNamed(std::string_view separator);
// "481 Could not log in at <target>: <reason>", one line whatever the
// failure's text holds.
std::string LoginFailed(std::string_view target, const std::exception& failure);
// The reason of a failure as one sentence of printable text.
std::string Reason(const std::exception& failure);

inline constexpr const char* kModeReader = "200 OK";
inline constexpr const char* kClosing = "205 Tarnwick signing off";
inline constexpr const char* kOutOfSequence = "482 Authentication commands issued out of sequence";
inline constexpr const char* kSaslUnsupported = "503 SASL is not supported: log in with AUTHINFO USER";
inline constexpr const char* kUnknownAuthinfo = "501 Unknown AUTHINFO form: log in with AUTHINFO USER";
inline constexpr const char* kNoTls = "580 Can not initiate TLS negotiation";
inline constexpr const char* kStartTlsGo = "382 Continue with TLS negotiation";
inline constexpr const char* kTlsActive = "502 TLS is already active";
inline constexpr const char* kEncryptionRequired = "483 Encryption required";
inline constexpr const char* kLineTooLong = "501 Line too long";

}  // namespace standard_replies
