// The status report's two renderings.
#include "control/StatusReport.h"

#include <cstdio>

#include "base/HostPort.h"
#include "control/ConnectionLog.h"

namespace {

std::string TimeOrDash(const std::optional<TProxyStatus::Time>& at) { return at ? UtcTimeText(*at) : "-"; }

std::string TlsWords(const std::string& version, const std::string& cipher) {
    if (version.empty() && cipher.empty()) return "-";
    std::string out;
    AppendQuoted(out, version + " " + cipher);
    return out;
}

// ---------------------------------------------------------------------------
// JSON

void AppendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 32 || c > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04X", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    out += '"';
}

void AppendJsonTime(std::string& out, const std::optional<TProxyStatus::Time>& at) {
    if (at)
        AppendJsonString(out, UtcTimeText(*at));
    else
        out += "null";
}

void AppendJsonTls(std::string& out, const std::string& version, const std::string& cipher) {
    if (version.empty() && cipher.empty()) {
        out += "null";
        return;
    }
    out += "{\"version\": ";
    AppendJsonString(out, version);
    out += ", \"cipher\": ";
    AppendJsonString(out, cipher);
    out += '}';
}

// "name": value pairs of one object, with the commas between them.
class JsonObject {
public:
    explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
    ~JsonObject() { out_ += '}'; }
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;

    // Starts a member; its value follows in out.
    std::string& Key(const std::string& name) {
        if (!first_) out_ += ", ";
        first_ = false;
        AppendJsonString(out_, name);
        out_ += ": ";
        return out_;
    }
    void Number(const std::string& name, std::uint64_t n) { Key(name) += std::to_string(n); }
    void Text(const std::string& name, const std::string& text) { AppendJsonString(Key(name), text); }
    void TextOrNull(const std::string& name, bool known, const std::string& text) {
        if (known)
            Text(name, text);
        else
            Key(name) += "null";
    }

private:
    std::string& out_;
    bool first_ = true;
};

void AppendJsonSession(std::string& out, const TIdSessionRecord& s) {
    JsonObject o(out);
    o.Number("id", s.Id);
    o.TextOrNull("client_address", !s.ClientAddress.empty(), s.ClientAddress);
    o.Number("client_port", static_cast<std::uint64_t>(s.ClientPort));
    o.TextOrNull("user", s.LoggedIn, s.User);
    o.TextOrNull("target_host", !s.TargetHost.empty(), s.TargetHost);
    if (s.TargetHost.empty())
        o.Key("target_port") += "null";
    else
        o.Number("target_port", static_cast<std::uint64_t>(s.TargetPort));
    o.TextOrNull("address", !s.TargetAddress.empty(), s.TargetAddress);
    o.Text("state", SessionStateName(s.State()));
    o.Number("from_client", s.BytesFromClient.Get());
    o.Number("to_client", s.BytesToClient.Get());
    o.Text("started", UtcTimeText(s.Started));
    o.Key("age") += SecondsText(s.Duration);
    AppendJsonTls(o.Key("client_tls"), s.ClientTlsVersion, s.ClientTlsCipher);
    AppendJsonTls(o.Key("server_tls"), s.ServerTlsVersion, s.ServerTlsCipher);
}

}  // namespace

std::string StatusText(const TProxyStatus& status) {
    std::string out;
    if (!status.Listening || status.Listeners.empty()) {
        out += "not listening\n";
    } else {
        out += "listening on";
        for (std::size_t i = 0; i < status.Listeners.size(); ++i) {
            out += i == 0 ? " " : ", ";
            out += HostPortText(status.Listeners[i].Address, status.Listeners[i].Port);
        }
        out += '\n';
    }
    out += "process started " + UtcTimeText(status.ProcessStarted) + ", last start " +
           TimeOrDash(status.LastStart) + ", last apply " + TimeOrDash(status.LastApply) + '\n';

    const TIdSessionTotals& t = status.Sessions.Totals;
    out += "totals: sessions=" + std::to_string(t.Sessions) +
           " failed_logins=" + std::to_string(t.FailedLogins) +
           " from_clients=" + std::to_string(t.BytesFromClient) +
           " to_clients=" + std::to_string(t.BytesToClient) + " refused=";
    if (t.Refusals.empty()) out += '0';
    bool first = true;
    for (const auto& [reason, count] : t.Refusals) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, reason);
        out += ':' + std::to_string(count);
    }
    out += '\n';

    out += std::to_string(status.Sessions.Live.size()) + " live sessions\n";
    for (const TIdSessionRecord& s : status.Sessions.Live) {
        out += "session " + std::to_string(s.Id);
        AppendSessionParties(out, s);
        out += std::string(" state=") + SessionStateName(s.State());
        out += " from_client=" + std::to_string(s.BytesFromClient.Get());
        out += " to_client=" + std::to_string(s.BytesToClient.Get());
        out += " age=" + SecondsText(s.Duration);
        out += " client_tls=" + TlsWords(s.ClientTlsVersion, s.ClientTlsCipher);
        out += " server_tls=" + TlsWords(s.ServerTlsVersion, s.ServerTlsCipher);
        out += '\n';
    }
    return out;
}

std::string StatusJson(const TProxyStatus& status) {
    std::string out;
    {
        JsonObject o(out);
        o.Key("listening") += status.Listening ? "true" : "false";
        std::string& listeners = o.Key("listeners");
        listeners += '[';
        for (std::size_t i = 0; i < status.Listeners.size(); ++i) {
            if (i > 0) listeners += ", ";
            JsonObject l(listeners);
            l.Text("address", status.Listeners[i].Address);
            l.Number("port", static_cast<std::uint64_t>(status.Listeners[i].Port));
        }
        listeners += ']';
        o.Text("process_started", UtcTimeText(status.ProcessStarted));
        AppendJsonTime(o.Key("last_start"), status.LastStart);
        AppendJsonTime(o.Key("last_apply"), status.LastApply);
        {
            const TIdSessionTotals& t = status.Sessions.Totals;
            JsonObject totals(o.Key("totals"));
            totals.Number("sessions", t.Sessions);
            totals.Number("failed_logins", t.FailedLogins);
            totals.Number("bytes_from_clients", t.BytesFromClient);
            totals.Number("bytes_to_clients", t.BytesToClient);
            JsonObject refusals(totals.Key("refusals"));
            for (const auto& [reason, count] : t.Refusals) refusals.Number(reason, count);
        }
        o.Number("live_sessions", static_cast<std::uint64_t>(status.Sessions.Live.size()));
        std::string& sessions = o.Key("sessions");
        sessions += '[';
        for (std::size_t i = 0; i < status.Sessions.Live.size(); ++i) {
            if (i > 0) sessions += ", ";
            AppendJsonSession(sessions, status.Sessions.Live[i]);
        }
        sessions += ']';
    }
    out += '\n';
    return out;
}
