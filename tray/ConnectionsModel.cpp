// The status JSON's reader and the Connections window's rows.
#include "tray/ConnectionsModel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/HostPort.h"

namespace tray {

namespace {

// A parsed JSON value: just enough of JSON for the status document.
struct TJson {
    enum class Kind { Null, Bool, Number, String, Array, Object } Type = Kind::Null;
    bool Flag = false;
    double Number = 0;
    std::string Text;
    std::vector<TJson> Items;
    std::map<std::string, TJson> Members;

    const TJson* Member(const std::string& name) const {
        auto it = Members.find(name);
        return it == Members.end() ? nullptr : &it->second;
    }
};

class TJsonReader {
public:
    explicit TJsonReader(const std::string& text) : text_(text) {}

    bool Document(TJson& out) {
        if (!Value(out, 0)) return false;
        Blanks();
        if (at_ != text_.size()) return Fail("text after the document");
        return true;
    }
    const std::string& Error() const { return error_; }

private:
    static constexpr int kMaxDepth = 16;  // the status document nests three deep

    bool Fail(const std::string& what) {
        if (error_.empty()) error_ = what + " at offset " + std::to_string(at_);
        return false;
    }
    void Blanks() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
            ++at_;
    }
    bool Literal(const char* word) {
        const std::string w(word);
        if (text_.compare(at_, w.size(), w) != 0) return Fail("unexpected character");
        at_ += w.size();
        return true;
    }

    bool Value(TJson& out, int depth) {
        if (depth > kMaxDepth) return Fail("nesting too deep");
        Blanks();
        if (at_ >= text_.size()) return Fail("unexpected end");
        const char c = text_[at_];
        if (c == '{') return Object(out, depth);
        if (c == '[') return Array(out, depth);
        if (c == '"') {
            out.Type = TJson::Kind::String;
            return String(out.Text);
        }
        if (c == 't' || c == 'f') {
            out.Type = TJson::Kind::Bool;
            out.Flag = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out.Type = TJson::Kind::Null;
            return Literal("null");
        }
        return NumberValue(out);
    }

    bool NumberValue(TJson& out) {
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        while (at_ < text_.size() &&
               ((text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '.' || text_[at_] == 'e' ||
                text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-'))
            ++at_;
        const std::string number = text_.substr(start, at_ - start);
        if (number.empty() || number == "-") return Fail("unexpected character");
        char* end = nullptr;
        out.Type = TJson::Kind::Number;
        out.Number = std::strtod(number.c_str(), &end);
        if (end != number.c_str() + number.size() || !std::isfinite(out.Number)) {
            at_ = start;
            return Fail("bad number");
        }
        return true;
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    static void AppendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A string. \u escapes below 0x100 stand for the byte the client sent
    // (that is how the proxy writes a byte outside printable ASCII), so they
    // come back as that byte; the window shows what a newsreader sent.
    bool String(std::string& out) {
        ++at_;  // the opening quote
        out.clear();
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 32) {
                --at_;
                return Fail("control character in a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) break;
            const char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int d = at_ < text_.size() ? HexDigit(text_[at_]) : -1;
                        if (d < 0) return Fail("bad \\u escape");
                        cp = cp * 16 + static_cast<unsigned>(d);
                        ++at_;
                    }
                    if (cp < 0x100)
                        out += static_cast<char>(cp);
                    else
                        AppendUtf8(out, cp);
                    break;
                }
                default: --at_; return Fail("bad escape");
            }
        }
        return Fail("unterminated string");
    }

    bool Array(TJson& out, int depth) {
        out.Type = TJson::Kind::Array;
        ++at_;
        Blanks();
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            out.Items.emplace_back();
            if (!Value(out.Items.back(), depth + 1)) return false;
            Blanks();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == ']') {
                ++at_;
                return true;
            }
            return Fail("expected , or ]");
        }
    }

    bool Object(TJson& out, int depth) {
        out.Type = TJson::Kind::Object;
        ++at_;
        Blanks();
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            Blanks();
            if (at_ >= text_.size() || text_[at_] != '"') return Fail("expected a member name");
            std::string name;
            if (!String(name)) return false;
            Blanks();
            if (at_ >= text_.size() || text_[at_] != ':') return Fail("expected :");
            ++at_;
            if (!Value(out.Members[name], depth + 1)) return false;
            Blanks();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == '}') {
                ++at_;
                return true;
            }
            return Fail("expected , or }");
        }
    }

    const std::string& text_;
    std::size_t at_ = 0;
    std::string error_;
};

std::string TextOr(const TJson* v, const char* unknown = "-") {
    return v && v->Type == TJson::Kind::String ? v->Text : unknown;
}

std::uint64_t CountOf(const TJson* v) {
    if (!v || v->Type != TJson::Kind::Number || v->Number < 0) return 0;
    return static_cast<std::uint64_t>(v->Number);
}

std::string TlsText(const TJson* v) {
    if (!v || v->Type != TJson::Kind::Object) return "-";
    const std::string version = TextOr(v->Member("version"), "");
    const std::string cipher = TextOr(v->Member("cipher"), "");
    if (version.empty()) return cipher.empty() ? "-" : cipher;
    return cipher.empty() ? version : version + " " + cipher;
}

TConnectionRow RowOf(const TJson& s) {
    TConnectionRow row;
    row.Id = CountOf(s.Member("id"));
    const TJson* client = s.Member("client_address");
    row.Client = client && client->Type == TJson::Kind::String
                     ? HostPortText(client->Text, static_cast<int>(CountOf(s.Member("client_port"))))
                     : "-";
    row.User = TextOr(s.Member("user"));
    const TJson* host = s.Member("target_host");
    row.Target = host && host->Type == TJson::Kind::String
                     ? HostPortText(host->Text, static_cast<int>(CountOf(s.Member("target_port"))))
                     : "-";
    row.Address = TextOr(s.Member("address"));
    row.ClientTls = TlsText(s.Member("client_tls"));
    row.ServerTls = TlsText(s.Member("server_tls"));
    row.State = TextOr(s.Member("state"));
    row.FromClient = CountOf(s.Member("from_client"));
    row.ToClient = CountOf(s.Member("to_client"));
    const TJson* age = s.Member("age");
    row.AgeSeconds = age && age->Type == TJson::Kind::Number && age->Number > 0 ? age->Number : 0;
    return row;
}

}  // namespace

std::optional<std::vector<TConnectionRow>> ConnectionsOf(const std::string& statusJson, std::string* error) {
    auto failed = [&](const std::string& why) -> std::optional<std::vector<TConnectionRow>> {
        if (error) *error = why;
        return std::nullopt;
    };
    TJson doc;
    TJsonReader reader(statusJson);
    if (!reader.Document(doc)) return failed("the status is not JSON: " + reader.Error());
    if (doc.Type != TJson::Kind::Object) return failed("the status is not a JSON object");
    const TJson* sessions = doc.Member("sessions");
    if (!sessions || sessions->Type != TJson::Kind::Array)
        return failed("the status has no list of sessions");
    std::vector<TConnectionRow> rows;
    for (const TJson& s : sessions->Items) {
        if (s.Type != TJson::Kind::Object) return failed("a session of the status is not a JSON object");
        rows.push_back(RowOf(s));
    }
    return rows;
}

const std::vector<std::string>& ConnectionColumns() {
    static const std::vector<std::string> columns = {"Id",          "Client",     "User",       "Target",
                                                     "Address",     "Client TLS", "Server TLS", "State",
                                                     "From client", "To client",  "Age"};
    return columns;
}

std::vector<std::string> ConnectionCells(const TConnectionRow& row) {
    return {std::to_string(row.Id),
            row.Client,
            row.User,
            row.Target,
            row.Address,
            row.ClientTls,
            row.ServerTls,
            row.State,
            std::to_string(row.FromClient),
            std::to_string(row.ToClient),
            AgeText(row.AgeSeconds)};
}

TConnectionsView ConnectionsViewOf(const TStatusReading& reading, const TConnectionsReader& reader) {
    TConnectionsView view;
    const auto because = [&](const std::string& what) {
        return reading.Text.empty() ? what + "." : what + ": " + reading.Text;
    };
    switch (reading.Outcome) {
        case TStatusOutcome::Data: {
            std::string error;
            view.Rows = ConnectionsOf(reading.Text, &error);
            if (!view.Rows)
                view.Message = "The proxy's status cannot be read: " + error;
            else
                view.Message =
                    std::to_string(view.Rows->size()) + (view.Rows->size() == 1 ? " session" : " sessions");
            break;
        }
        case TStatusOutcome::Refused:
            // Only a process that could come back with more rights is
            // offered them; an elevated one was refused for another reason.
            view.OfferElevation = !reader.Elevated && !reader.ElevatedCopy;
            view.Message = view.OfferElevation ? "The service's sessions are shown to an administrator only."
                                               : because("The service's status pipe refused this program");
            break;
        case TStatusOutcome::NoService:
            view.Message = "The service does not answer: it is not running.";
            break;
        case TStatusOutcome::Failed:
            view.Message = because("The service's status pipe cannot be read");
            break;
    }
    return view;
}

std::string AgeText(double seconds) {
    const long long s = seconds > 0 ? static_cast<long long>(seconds) : 0;
    char text[48];
    if (s < 60)
        std::snprintf(text, sizeof text, "%lld s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

}  // namespace tray
