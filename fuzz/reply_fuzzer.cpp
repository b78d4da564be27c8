// Numeric reply rendering: the bytes of TIdRFCReply::Render are read back
// line by line. With a code above 0 every line is the code in plain
// decimal, '-' (all but the last line) or ' ' (the last), the text line and
// CR LF, and a reply without text is the code alone; with a code of 0 or
// less every line is the text line and CR LF; nothing at all exactly when
// IsEmpty().
//
// Input: bytes 0 to 3 the code (little endian), then the text lines, each
// ended by 0xFF (bytes after the last 0xFF form one more line).
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "net/IdRFCReply.h"

namespace {

using fuzz::Fail;
using fuzz::Show;

std::string Describe(const TIdRFCReply& r, const std::string& out) {
    std::string s =
        "code " + std::to_string(r.NumericCode) + ", " + std::to_string(r.Text.size()) + " lines:";
    for (const auto& t : r.Text) s += " " + Show(t, 60);
    return s + "\nrendered " + Show(out, 400);
}

void Check(const TIdRFCReply& r) {
    const std::string out = r.Render();
    if (out.empty() != r.IsEmpty())
        Fail("Render is empty but the reply is not, or the reverse", Describe(r, out));
    if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0))
        Fail("the rendering does not end with CR LF", Describe(r, out));

    std::size_t pos = 0;
    // The code: plain decimal digits, no sign, no leading zero.
    auto expectCode = [&] {
        std::size_t end = pos;
        while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
        const std::string digits = out.substr(pos, end - pos);
        if (digits.empty() || digits[0] == '0' || digits.size() > 10 ||
            std::strtoll(digits.c_str(), nullptr, 10) != r.NumericCode)
            Fail("a line does not start with the code", Describe(r, out));
        pos = end;
    };
    auto expect = [&](const std::string& bytes, const char* what) {
        if (out.compare(pos, bytes.size(), bytes) != 0) Fail(what, Describe(r, out));
        pos += bytes.size();
    };
    if (r.NumericCode > 0) {
        if (r.Text.empty()) {
            expectCode();
            expect("\r\n", "a reply without text is not the code and CR LF");
        }
        for (std::size_t i = 0; i < r.Text.size(); ++i) {
            expectCode();
            expect(i + 1 < r.Text.size() ? "-" : " ", "wrong separator after the code");
            expect(r.Text[i], "a text line was altered");
            expect("\r\n", "a line does not end with CR LF");
        }
    } else {
        for (const auto& t : r.Text) {
            expect(t, "a text line was altered");
            expect("\r\n", "a line does not end with CR LF");
        }
    }
    if (pos != out.size()) Fail("bytes after the last line", Describe(r, out));

    // Lines count: with no CR or LF in the text, one output line per text
    // line (one for a bare code).
    bool plain = true;
    for (const auto& t : r.Text)
        if (t.find_first_of("\r\n") != std::string::npos) plain = false;
    if (plain) {
        std::size_t lines = 0;
        for (std::size_t i = 0; i + 1 < out.size(); ++i)
            if (out[i] == '\r' && out[i + 1] == '\n') ++lines;
        const std::size_t expected = r.NumericCode > 0 && r.Text.empty() ? 1 : r.Text.size();
        if (lines != expected) Fail("wrong number of lines", Describe(r, out));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t raw =
        data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    TIdRFCReply reply;
    reply.NumericCode = static_cast<std::int32_t>(raw);
    std::string line;
    bool open = false;
    for (std::size_t i = 4; i < size; ++i) {
        if (data[i] == 0xFF) {
            reply.Text.push_back(line);
            line.clear();
            open = false;
        } else {
            line += static_cast<char>(data[i]);
            open = true;
        }
    }
    if (open) reply.Text.push_back(line);
    Check(reply);

    // SetReply replaces code and text with one line.
    TIdRFCReply one = reply;
    one.SetReply(reply.NumericCode, line);
    if (one.Text.size() != 1 || one.Text[0] != line || one.NumericCode != reply.NumericCode)
        Fail("SetReply does not give one line with the code");
    Check(one);
    return 0;
}
