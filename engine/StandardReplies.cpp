// Texts of the standard form of the login dialogue.
#include "engine/StandardReplies.h"

#include <vector>

#include "base/AsciiText.h"
#include "base/OneLine.h"
#include "net/IdException.h"

namespace standard_replies {
namespace {

// The blank-separated words of a line, at most `count`.
std::vector<std::string_view> Words(std::string_view line, std::size_t count) {
    // The words are views into the caller's line, so they must not outlive its storage.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (words.size() < count) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Blanks at the end of the line, or a line of nothing else, stop here; without this check
        // an empty word would be added.
        if (i >= line.size()) break;
        std::size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        words.push_back(line.substr(i, end - i));
        i = end;
    }
    return words;
}

// An index past the last word gives false, so Classify can ask for the second word of a one-word
// line.
bool Is(const std::vector<std::string_view>& words, std::size_t i, std::string_view keyword) {
    return i < words.size() && ascii::EqualsIgnoringCase(words[i], keyword);
}

std::string LoginForm(std::string_view separator) {
    return "log in with AUTHINFO USER user" + std::string(separator) + "host[:port]";
}

}  // namespace

Command Classify(std::string_view line) {
    // Two words decide every case: "authinfo  user bob" yields "authinfo" and "user", and the scan
    // stops before "bob".
    const auto words = Words(line, 2);
    if (Is(words, 0, "CAPABILITIES")) return Command::Capabilities;
    if (Is(words, 0, "MODE") && Is(words, 1, "READER")) return Command::ModeReader;
    if (Is(words, 0, "QUIT")) return Command::Quit;
    if (Is(words, 0, "STARTTLS")) return Command::StartTls;
    if (Is(words, 0, "AUTHINFO")) {
        if (Is(words, 1, "USER")) return Command::AuthinfoUser;
        if (Is(words, 1, "PASS")) return Command::AuthinfoPass;
        if (Is(words, 1, "SASL")) return Command::AuthinfoSasl;
        // A bare AUTHINFO ends here too, not only one with an unknown second word.
        return Command::AuthinfoOther;
    }
    return Command::Other;
}

const char* FixedReply(Command command) {
    switch (command) {
        case Command::AuthinfoPass: return kOutOfSequence;
        case Command::AuthinfoSasl: return kSaslUnsupported;
        case Command::AuthinfoOther: return kUnknownAuthinfo;
        case Command::StartTls: return kNoTls;
        // Callers must test for nullptr before using the result as text.
        default: return nullptr;
    }
}

std::string CapabilityList(bool readerMode, std::string_view version, bool startTls, bool userNow) {
    std::string list = "101 Capability list:\r\nVERSION 2\r\n";
    list += readerMode ? "READER\r\n" : "MODE-READER\r\n";
    if (startTls) list += "STARTTLS\r\n";
    list += userNow ? "AUTHINFO USER\r\n" : "AUTHINFO\r\n";
    list += "IMPLEMENTATION Tarnwick ";
    // The version goes in as given, so a line break in it would split the list.
    list += version;
    // Ends the IMPLEMENTATION line, then adds the lone dot that closes a multi-line reply.
    list += "\r\n.\r\n";
    return list;
}

std::string AuthenticationRequired(std::string_view separator) {
    return "480 Authentication required: " + LoginForm(separator);
}

std::string NoServerNamed(std::string_view separator) {
    return "481 No news server named: " + LoginForm(separator);
}

std::string Reason(const std::exception& failure) {
    std::string reason;
    // The pointer form of dynamic_cast gives null for any other exception type, which leads to the
    // what() branch.
    if (auto* socket = dynamic_cast<const EIdSocketError*>(&failure)) {
        reason = one_line::AsciiWords(SocketErrorText(socket->LastError()), 200);
        // The blank is added only after some text, so an error without text reads "(socket error
        // 10061)" with no leading blank.
        if (!reason.empty()) reason += ' ';
        reason += "(socket error " + std::to_string(socket->LastError()) + ")";
    } else {
        reason = one_line::AsciiWords(failure.what(), 300);
    }
    // Only the what() branch can leave this empty, since the socket branch always adds its number.
    return reason.empty() ? "unknown failure" : reason;
}

std::string LoginFailed(std::string_view target, const std::exception& failure) {
    return "481 Could not log in at " + one_line::AsciiWords(target, 300) + ": " + Reason(failure);
}

}  // namespace standard_replies
