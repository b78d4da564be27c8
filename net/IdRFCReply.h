// A numeric protocol reply: a code and lines of text, rendered one output
// line per text line ("code-line" for all but the last, "code line" for the
// last; the bare lines when the code is 0 or less), each ended by CR LF.
#pragma once

#include <string>
#include <vector>

class TIdRFCReply {
public:
    TIdRFCReply() = default;
    TIdRFCReply(int code, std::vector<std::string> text) : NumericCode(code), Text(std::move(text)) {}

    // Replaces both the code and the text.
    void SetReply(int code, const std::string& text) {
        NumericCode = code;
        Text.assign(1, text);
    }

    // True when writing the reply puts anything on the wire.
    bool IsEmpty() const { return NumericCode <= 0 && Text.empty(); }

    // The bytes written for this reply; empty when IsEmpty().
    std::string Render() const;

    int NumericCode = 0;
    std::vector<std::string> Text;
};
