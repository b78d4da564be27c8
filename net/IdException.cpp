// Socket error messages and the socket failure kind. The texts come from
// the one table of net/SocketErrors.cpp.
#include "net/IdException.h"

#include <cstdio>

std::string SocketErrorMessage(int code) {
    char head[48];
    std::snprintf(head, sizeof head, "Socket Error # %d\r\n", code);
    return std::string(head) + SocketErrorText(code);
}

std::string FailureKind(const std::exception& e) {
    if (const auto* id = dynamic_cast<const EIdException*>(&e)) return id->Kind();
    return "Exception";
}

std::string FailureMessage(const std::exception& e) {
    if (const auto* id = dynamic_cast<const EIdException*>(&e)) return id->Message();
    return e.what();
}

std::string KindAndMessage(const std::exception& e) {
    std::string line = "[";
    line.append(FailureKind(e)).append("] ").append(FailureMessage(e));
    return line;
}

std::string FailureText(const std::exception& e) {
    if (dynamic_cast<const EIdException*>(&e)) return KindAndMessage(e);
    return e.what();
}

EIdSocketError::EIdSocketError(int code)
    : EIdException("EIdSocketError", SocketErrorMessage(code)), code_(code) {}

std::string TlsFailureMessage(tls::Failure reason, const std::string& host, const std::string& detail) {
    std::string text;
    switch (reason) {
        case tls::Failure::kUntrusted: text = "Certificate for " + host + " is not trusted"; break;
        case tls::Failure::kNameMismatch: text = "Certificate is not for " + host + " (name mismatch)"; break;
        case tls::Failure::kExpired:
            text = "Certificate for " + host + " has expired or is not yet valid";
            break;
        case tls::Failure::kCaFile: text = "The TLS CA file cannot be used"; break;
        case tls::Failure::kTruncated: text = "TLS session with " + host + " cut short"; break;
        default:
            text = host.empty() ? "TLS handshake failed" : "TLS handshake with " + host + " failed";
            break;
    }
    if (!detail.empty()) text += ": " + detail;
    return text;
}
