// The rows of the table of settings, and reading, checking and finding them.
#include "control/SettingsTable.h"

#include <memory>

#include "base/Integers.h"
#include "base/PortRange.h"
#include "control/ConnectionLog.h"
#include "control/FormStorage.h"
#include "control/SettingTexts.h"
#include "net/tls.h"

namespace {

using TOptions = TTarnwickOptions;

// Readers of the forms that several settings share, bound to their member.
template <std::int32_t TOptions::*Member, int Max>
void Seconds(const std::string& name, const std::string& text, TOptions& o) {
    o.*Member = ParseSeconds(name, text, Max);
}
template <std::int32_t TOptions::*Member, int Max>
void Days(const std::string& name, const std::string& text, TOptions& o) {
    o.*Member = ParseDays(name, text, Max);
}
template <std::int32_t TOptions::*Member, int Max>
void Count(const std::string& name, const std::string& text, TOptions& o) {
    o.*Member = ParseCount(name, text, Max);
}
template <bool TOptions::*Member>
void Switch(const std::string& name, const std::string& text, TOptions& o) {
    o.*Member = ParseSwitch(name, text);
}

// The store's listen port: an empty text leaves the port as it was, any
// other text must be a number; one outside the port range is refused only
// when the proxy starts, so that the settings dialog can still show and
// correct it.
void ReadListenPort(const std::string& name, const std::string& text, TOptions& o) {
    if (!text.empty()) o.ListenPort = ParsePortNumber(name, text);
}
void CheckListenPort(const std::string& name, const TOptions& o) {
    // Port 0 would let the system pick a random port, and numbers beyond
    // the range are no ports at all: such a setting is refused, not bound.
    if (!IsConnectPort(o.ListenPort))
        throw EIdException("Invalid " + name + " " + std::to_string(o.ListenPort) +
                           ": the port must be from " + ConnectPortRange());
}

// A CA file that cannot be used stops the start rather than failing every
// login later.
void CheckCaFile(const std::string& name, const TOptions& o) {
    if (o.TlsCaFile.empty()) return;
    tls::ClientSettings settings;
    settings.verify = o.TlsVerify;
    settings.caFile = o.TlsCaFile;
    tls::Failure failure = tls::Failure::kNone;
    std::string detail;
    if (!tls::NewClientSession(settings, "localhost", false, failure, detail))
        throw EIdException("Invalid " + name + " \"" + o.TlsCaFile + "\": " + detail);
}

void CheckTlsListenPort(const std::string& name, const TOptions& o) {
    if (o.TlsListenPort != 0 && o.TlsListenPort == o.ListenPort)
        throw EIdException("Invalid " + name + " " + std::to_string(o.TlsListenPort) +
                           ": it is the ListenPort; TLS from newsreaders needs a port of its own");
}

// The rows; built on first use, so that options made while statics are
// still being built find them.
const std::vector<TSetting>& Rows() {
    static const std::vector<TSetting> rows = {
        {.Name = "ListenPort",
         .Keep = TSettingKeep::kStoreValue,
         .Default = "119",
         .Help = "the port the proxy listens on",
         .Read = ReadListenPort,
         .Text = [](const TOptions& o) { return std::to_string(o.ListenPort); },
         .CheckAtStart = CheckListenPort},
        {.Name = "UserHostSeparator",
         .Keep = TSettingKeep::kStoreValue,
         .Default = "#",
         .Help = "what separates user and host in a login",
         // Taken exactly as stored, even when empty.
         .Read = [](const std::string& name, const std::string& text,
                    TOptions& o) { o.UserHostSeparator = ParseSeparator(name, text); },
         .Text = [](const TOptions& o) { return o.UserHostSeparator; }},
        {.Name = "ConnectTimeout",
         .Default = "30",
         .Help =
             "seconds from a login line until the news server has greeted (and answered a replayed "
             "`MODE READER`); then the newsreader gets `-ERR [EIdConnectTimeout] Connect timed out.` and may "
             "log in again",
         .Label = "Connect timeout (s):",
         .Read = Seconds<&TOptions::ConnectTimeout, kMaxTimeoutSeconds>},
        {.Name = "LoginTimeout",
         .Default = "180",
         .Help =
             "seconds a newsreader has from connecting until its login has reached the news server; then it "
             "is disconnected",
         .Label = "Login timeout (s):",
         .Read = Seconds<&TOptions::LoginTimeout, kMaxTimeoutSeconds>},
        {.Name = "StandardReplies",
         .Default = "0",
         .Help = "`1`: before the login, answer as a news server that requires authentication (see "
                 "\"Newsreaders\" below); `0`: the short dialogue",
         .Label = "Standard replies:",
         .Field = TSettingField::kSwitch,
         .Read = Switch<&TOptions::StandardReplies>},
        {.Name = "ListenAddress",
         .Default = "",
         .DefaultWords = "every interface",
         .Help = "the one address to listen on, IPv4 or IPv6 (`192.0.2.1`, `::1`, `[::1]`); see \"Gateway "
                 "access\"",
         .Label = "Listen address:",
         .Hint = "default: every interface",
         .Read = [](const std::string& name, const std::string& text,
                    TOptions& o) { o.ListenAddress = ParseListenAddress(name, text); }},
        {.Name = "ClientAllowList",
         .Default = "",
         .DefaultWords = "the local networks",
         .Help =
             "the newsreaders served: addresses and CIDR blocks, IPv4 and IPv6; `*`: every newsreader (see "
             "\"Gateway access\")",
         .Label = "Allowed clients:",
         .Hint = "default: local networks; * = all",
         .Read = [](const std::string& name, const std::string& text,
                    TOptions& o) { o.ClientAllowList = ParseClientAllowList(name, text); }},
        {.Name = "TargetAllowList",
         .Default = "",
         .DefaultWords = "any server except the gateway itself",
         .Help = "the news servers a login may reach: `HOST-OR-CIDR[:PORT]` entries",
         .Label = "Allowed servers:",
         .Hint = "default: any but this host",
         .Read = [](const std::string& name, const std::string& text,
                    TOptions& o) { o.TargetAllowList = ParseTargetAllowList(name, text); }},
        {.Name = "MaxConnections",
         .Default = "0",
         .Help =
             "connections at once in total, and the host name lookups under way; `0`: no limit (64 lookups)",
         .Label = "Max. connections:",
         .Hint = "default 0 = no limit",
         .Read = Count<&TOptions::MaxConnections, kMaxConnectionCount>},
        {.Name = "MaxConnectionsPerClient",
         .Default = "0",
         .Help = "connections at once from one client address; `0`: no limit",
         .Label = "Max. per client:",
         .Hint = "default 0 = no limit",
         .Read = Count<&TOptions::MaxConnectionsPerClient, kMaxConnectionCount>},
        {.Name = "TrustedProxies",
         .Default = "",
         .DefaultWords = "none",
         .Help = "load balancers whose connections begin with a PROXY header (version 1 or 2) naming the "
                 "newsreader: addresses and CIDR blocks (see \"More than one machine\")",
         .Read = [](const std::string& name, const std::string& text,
                    TOptions& o) { o.TrustedProxies = ParseTrustedProxies(name, text); }},
        {.Name = "MaxConnectionsPerAccount",
         .Default = "0",
         .Help = "sessions at once for one user at one news server; `0`: no limit",
         .Read = Count<&TOptions::MaxConnectionsPerAccount, kMaxConnectionCount>},
        {.Name = "ConnectionLog",
         .Default = "1",
         .Help = "`1`: one line per session in the connection log (see \"Connection log\"); `0`: none",
         .Label = "Connection log:",
         .Field = TSettingField::kSwitch,
         .Read = Switch<&TOptions::ConnectionLog>},
        {.Name = "ConnectionLogDays",
         .Default = "14",
         .Help = "on Windows, the days the daily log files are kept (1 to 3650)",
         .Label = "Keep log files (days):",
         .Read = Days<&TOptions::ConnectionLogDays, kMaxConnectionLogDays>},
        {.Name = "TlsPorts",
         .Default = "563",
         .Help = "ports a login reaches with TLS from the first byte (NNTPS), comma-separated, e.g. `563, "
                 "10563`; "
                 "`0`: none (see \"TLS to the news server\")",
         .Label = "TLS ports:",
         .Hint = "default 563; 0 = none",
         .Read = [](const std::string& name, const std::string& text,
                    TOptions& o) { o.TlsPorts = ParseTlsPorts(name, text); }},
        {.Name = "UpstreamStartTls",
         .Default = "off",
         .Help =
             "on other ports: `prefer` upgrades with STARTTLS when the server offers it, `require` logs in "
             "only after STARTTLS, `off` never asks",
         .Label = "STARTTLS to servers:",
         .Hint = "default off",
         .Field = TSettingField::kChoice,
         .Choices = "off|prefer|require",
         .Read = [](const std::string& name, const std::string& text,
                    TOptions& o) { o.UpstreamStartTls = ParseStartTls(name, text); }},
        {.Name = "TlsCaFile",
         .Default = "",
         .DefaultWords = "none",
         .Help =
             "a PEM file of further CAs to trust besides the system's, e.g. `/etc/tarnwick/news-ca.pem` or "
             "`C:\\ProgramData\\Tarnwick\\news-ca.pem`",
         .Label = "CA file:",
         .Hint = "default: the system's store",
         .Field = TSettingField::kFile,
         // Any path is taken; whether the file holds certificates is found
         // when the proxy starts.
         .Read = [](const std::string&, const std::string& text, TOptions& o) { o.TlsCaFile = text; },
         .CheckAtStart = CheckCaFile},
        {.Name = "TlsVerify",
         .Default = "1",
         .Help = "`0` turns the certificate and name check off (unsafe: anyone on the path can read the "
                 "passwords); `0` or `1`",
         .Label = "Verify servers:",
         .Field = TSettingField::kSwitch,
         .Read = Switch<&TOptions::TlsVerify>},
        {.Name = "TlsListenPort",
         .Default = "0",
         .DefaultWords = "none",
         .Help = "a second port, on `ListenAddress`, where newsreaders speak TLS from the first byte (NNTPS, "
                 "e.g. `563`); `0`: none (see \"TLS from newsreaders\")",
         .Read = [](const std::string& name, const std::string& text,
                    TOptions& o) { o.TlsListenPort = ParseTlsListenPort(name, text); },
         .CheckAtStart = CheckTlsListenPort},
        {.Name = "ClientStartTls",
         .Default = "off",
         .Help =
             "STARTTLS for newsreaders on `ListenPort`: `offer` lists and answers it, `require` also refuses "
             "a login before TLS (`483`), `off` does neither",
         .Read = [](const std::string& name, const std::string& text,
                    TOptions& o) { o.ClientStartTls = ParseClientStartTls(name, text); }},
        {.Name = "TlsCertificateFile",
         .Default = "",
         .DefaultWords = "none",
         .Help = "Linux: the proxy's certificate for newsreaders, PEM, followed by its chain, e.g. "
                 "`/etc/tarnwick/proxy.pem`",
         .Read = [](const std::string&, const std::string& text,
                    TOptions& o) { o.TlsCertificateFile = TrimBlanks(text); }},
        {.Name = "TlsKeyFile",
         .Default = "",
         .DefaultWords = "none",
         .Help = "Linux: its private key, PEM, readable by the proxy's user alone (a key others may read "
                 "stops the start)",
         .Read = [](const std::string&, const std::string& text,
                    TOptions& o) { o.TlsKeyFile = TrimBlanks(text); }},
        {.Name = "TlsCertificate",
         .Default = "",
         .DefaultWords = "none",
         .Help =
             "Windows: the SHA-1 thumbprint of a certificate with its private key in the machine's store, "
             "or the path of a PFX file",
         .Read = [](const std::string&, const std::string& text,
                    TOptions& o) { o.TlsCertificate = TrimBlanks(text); }},
        {.Name = "TlsCertificatePassword",
         .Default = "",
         .DefaultWords = "none",
         .Help = "Windows: the password of the PFX file `TlsCertificate` names",
         // Taken exactly as stored: a password may begin or end with a blank.
         .Read = [](const std::string&, const std::string& text,
                    TOptions& o) { o.TlsCertificatePassword = text; }},
    };
    return rows;
}

}  // namespace

TTarnwickOptions::TTarnwickOptions() {
    for (const TSetting& setting : Rows()) setting.Read(setting.Name, setting.Default, *this);
}

const std::vector<TSetting>& Settings() { return Rows(); }

const TSetting* FindSetting(std::string_view name) {
    for (const TSetting& setting : Rows())
        if (name == setting.Name) return &setting;
    return nullptr;
}

std::string DefaultWords(const TSetting& setting) {
    return setting.DefaultWords ? setting.DefaultWords : setting.Default;
}

std::string HintOf(const TSetting& setting) {
    if (setting.Hint) return setting.Hint;
    if (setting.Field == TSettingField::kSwitch)
        return std::string(setting.Default) == "1" ? "default on" : "default off";
    return std::string("default ") + setting.Default;
}

void ReadSetting(const TSetting& setting, const std::string& text, TTarnwickOptions& options) {
    const bool blank = TrimBlanks(text).empty();
    setting.Read(setting.Name, setting.Keep == TSettingKeep::kReadOnly && blank ? setting.Default : text,
                 options);
}

std::string SettingProblem(const TSetting& setting, const std::string& text) {
    TTarnwickOptions scratch;
    try {
        ReadSetting(setting, text, scratch);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

std::string ReadSettingText(reg::Root root, const std::string& keyPath, const std::string& name) {
    std::unique_ptr<reg::Key> key = OpenStoredKey(root, keyPath);
    return ReadStoredText(key.get(), name).value_or(std::string());
}
