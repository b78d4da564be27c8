// Wire form of a numeric reply.
#include "net/IdRFCReply.h"

std::string TIdRFCReply::Render() const {
    std::string out;
    if (NumericCode > 0) {
        const std::string code = std::to_string(NumericCode);
        // A positive code with no text still yields a line, without a trailing space.
        if (Text.empty()) return code + "\r\n";
        for (size_t i = 0; i < Text.size(); ++i) {
            out += code;
            // A hyphen announces more lines: 250 with a and b gives 250-a, then 250 b.
            out += (i + 1 < Text.size()) ? '-' : ' ';
            out += Text[i];
            out += "\r\n";
        }
        return out;
    }
    for (const auto& line : Text) {
        out += line;
        out += "\r\n";
    }
    return out;
}
