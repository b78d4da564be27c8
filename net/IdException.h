// Failure kinds of the TCP layer.
//
// Every failure carries a kind name and a message. The kind name is what the
// login dialogue puts between brackets in its error line ("-ERR [kind] message"),
// so each kind reports its own name rather than relying on RTTI spellings.
// Socket errors are numbered with the Windows Sockets numbers on every platform.
#pragma once

#include <exception>
#include <string>

#include "net/SocketErrors.h"
#include "net/tls.h"

class EIdException : public std::exception {
public:
    explicit EIdException(std::string message) : EIdException("EIdException", std::move(message)) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Kind() const noexcept { return kind_; }
    const std::string& Message() const noexcept { return message_; }

protected:
    EIdException(std::string kind, std::string message)
        : kind_(std::move(kind)), message_(std::move(message)) {}

private:
    std::string kind_;
    std::string message_;
};

// Defines a failure kind with a fixed or caller-given message. Name and
// Base are class names, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TARNWICK_DECLARE_KIND(Name, Base)                                                          \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        explicit Name(std::string message) : Base(#Name, std::move(message)) {}                    \
                                                                                                   \
    protected:                                                                                     \
        Name(std::string kind, std::string message) : Base(std::move(kind), std::move(message)) {} \
    };
// NOLINTEND(bugprone-macro-parentheses)

TARNWICK_DECLARE_KIND(EIdConnClosedGracefully, EIdException)
TARNWICK_DECLARE_KIND(EIdReadLnMaxLineLengthExceeded, EIdException)
TARNWICK_DECLARE_KIND(EIdNotConnected, EIdException)
TARNWICK_DECLARE_KIND(EIdAlreadyConnected, EIdException)
TARNWICK_DECLARE_KIND(EIdConnectTimeout, EIdException)
TARNWICK_DECLARE_KIND(EIdReadTimeout, EIdException)
TARNWICK_DECLARE_KIND(EIdCouldNotBindSocket, EIdException)
TARNWICK_DECLARE_KIND(EIdTerminateThreadTimeout, EIdException)
// A connect the target rules did not allow; nothing was sent to the target.
TARNWICK_DECLARE_KIND(EIdTargetRefused, EIdException)

#undef TARNWICK_DECLARE_KIND

// A failed socket call: the Windows Sockets error number and the message
// "Socket Error # %d" CR LF text.
class EIdSocketError : public EIdException {
public:
    explicit EIdSocketError(int code);
    int LastError() const noexcept { return code_; }

private:
    int code_;
};

// TLS with the server failed or could not start: the reason (tls::Failure;
// kNone for a STARTTLS the server did not offer or refused) and a message
// naming it and the server.
class EIdTlsError : public EIdException {
public:
    EIdTlsError(tls::Failure reason, std::string message)
        : EIdException("EIdTlsError", std::move(message)), reason_(reason) {}
    tls::Failure Reason() const noexcept { return reason_; }

private:
    tls::Failure reason_;
};

// The message for a failed TLS start with `host`: names the reason in
// words ("is not trusted", "name mismatch", "has expired", ...) and ends
// with the backend's detail.
std::string TlsFailureMessage(tls::Failure reason, const std::string& host, const std::string& detail);

// "Socket Error # %d\r\n%s" for the number.
std::string SocketErrorMessage(int code);

// A failure as error lines show it. The kind name: an EIdException's own,
// "Exception" for a failure of any other class.
std::string FailureKind(const std::exception& e);
// The message: an EIdException's, or what() of any other failure.
std::string FailureMessage(const std::exception& e);
// "[Kind] message", for every failure ("[Exception] what" for one of
// another class): the login dialogue's error lines.
std::string KindAndMessage(const std::exception& e);
// "[Kind] message" of an EIdException, and only the text of any other
// failure (the runtime's, a library's): error reports and the connection
// log's ending.
std::string FailureText(const std::exception& e);

// Fixed messages used across the layer.
inline constexpr const char* kMsgConnClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char* kMsgMaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr const char* kMsgNotConnected = "Not Connected";
inline constexpr const char* kMsgAlreadyConnected = "Already connected.";
inline constexpr const char* kMsgConnectTimeout = "Connect timed out.";
inline constexpr const char* kMsgReadTimeout = "Read timed out.";
inline constexpr const char* kMsgCouldNotBind = "Could not bind socket. Address and port are already in use.";
inline constexpr const char* kMsgTerminateThreadTimeout = "Terminate Thread Timeout";
inline constexpr const char* kMsgNoExecuteHandler = "No execute handler found.";
