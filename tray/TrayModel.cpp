// The platform-independent part of the tray interface.
#include "tray/TrayModel.h"

#include <algorithm>

#include "base/Integers.h"
#include "control/Application.h"
#include "control/FormStorage.h"
#include "control/SettingsTable.h"

namespace tray {

std::vector<TAction> InitialActions() {
    return {
        {ActEditShow, "ActEditShow", "Edit", "Show", false, true},
        {ActEditSettings, "ActEditSettings", "Edit", "&Settings...", true, true},
        {ActSvcInstall, "ActSvcInstall", "Service", "&Install NT service", true, true},
        {ActSvcUninstall, "ActSvcUninstall", "Service", "&Uninstall NT service", true, true},
        {ActSvcStart, "ActSvcStart", "Service", "S&tart NT service", true, true},
        {ActSvcStop, "ActSvcStop", "Service", "Sto&p NT service", true, true},
        {ActFileExit, "ActFileExit", "", "E&xit", true, true},
        {ActHelpAbout, "ActHelpAbout", "Help", "&About", true, true},
        {ActFileOpenLogFolder, "ActFileOpenLogFolder", "File", "Open &log folder", true, true},
        {ActFileConnections, "ActFileConnections", "File", "&Connections...", true, true},
    };
}

std::optional<TActionId> ActionOfCommand(int command) {
    // With kFirstCommand at 1000, command 1000 gives 0 (ActEditShow) and 1007 gives 7
    // (ActHelpAbout). 1008 gives 8, which equals kActionCount and is refused, as is anything below
    // 1000, so the cast below yields only real actions.
    const int i = command - kFirstCommand;
    if (i < 0 || i >= kActionCount) return std::nullopt;
    return static_cast<TActionId>(i);
}

const std::vector<TMenuItemDef>& PopupMenuItems() {
    static const std::vector<TMenuItemDef> items = {
        {"MitShow", ActEditShow},
        {"MitSettings", ActEditSettings},
        {"MitHelpAbout", ActHelpAbout},
        {"N1", std::nullopt},
        {"MitInstall", ActSvcInstall},
        {"MitUninstall", ActSvcUninstall},
        {"MitStartNTservice", ActSvcStart},
        {"MitStopNTservice", ActSvcStop},
        {"N2", std::nullopt},
        {"MitConnections", ActFileConnections},
        {"MitOpenLogFolder", ActFileOpenLogFolder},
        {"MitExit", ActFileExit},
    };
    return items;
}

std::vector<TShownItem> ShownMenuItems(const std::vector<TAction>& actions) {
    std::vector<TShownItem> shown;
    for (const TMenuItemDef& item : PopupMenuItems()) {
        if (!item.Action) {
            shown.push_back({true, "-", std::nullopt, false});
            continue;
        }
        // at() throws std::out_of_range when the list is shorter than the enumeration, so callers
        // pass the full list.
        const TAction& action = actions.at(*item.Action);
        if (!action.Visible) continue;
        shown.push_back({false, action.Caption, action.Id, action.Id == kDefaultAction});
    }
    return shown;
}

TTrayStatus ComputeStatus(const TStatusSources& s) {
    TTrayStatus status;
    // Outside the NT family the Service Control Manager is not asked, and
    // the state only of an installed service.
    const bool installed = s.IsWinNT && s.ServiceInstalled();
    status.Install = s.IsWinNT && !installed;
    status.Uninstall = installed;
    if (!installed) {
        const bool active = s.ServerActive();
        status.Text = active ? "running" : "error binding socket";
        status.Icon = active ? TTrayIcon::Running : TTrayIcon::Error;
        if (active && s.LiveSessions) status.Sessions = s.LiveSessions();
        return status;
    }
    const TServiceReport report = s.Service();
    switch (report.State) {
        case TServiceState::Running:
            status.Stop = true;
            status.Text = "running as service";
            status.Icon = TTrayIcon::Running;
            if (s.LiveSessions) status.Sessions = s.LiveSessions();
            if (report.ApplyFailure.empty()) break;
            status.Icon = TTrayIcon::Error;
            status.Failed = status.ApplyFailed = true;
            status.Reason = "the new settings were not applied (" + report.ApplyFailure +
                            "); it runs with the settings in force";
            break;
        // A pending state is on its way: neither command until it arrives.
        case TServiceState::StartPending: status.Text = "service starting"; break;
        case TServiceState::StopPending: status.Text = "service stopping"; break;
        case TServiceState::Stopped:
            status.Start = true;
            if (report.ExitCode == 0) {
                status.Text = "service stopped";
                break;
            }
            status.Text = "service failed";
            status.Icon = TTrayIcon::Error;
            status.Failed = true;
            status.Reason = !report.Reason.empty()
                                ? report.Reason
                                : "It stopped with exit code " + std::to_string(report.ExitCode) +
                                      "; the event log says why.";
            break;
        case TServiceState::Unknown:
        case TServiceState::Other: status.Text = "service state unknown"; break;
    }
    return status;
}

std::string TrayHint(const std::string& title, const std::string& statusText) {
    return title + " " + statusText;
}

std::string TrayHint(const std::string& title, const TTrayStatus& status) {
    std::string hint = TrayHint(title, status.Text);
    if (status.Sessions)
        hint += ", " + std::to_string(*status.Sessions) + (*status.Sessions == 1 ? " session" : " sessions");
    if (status.Failed) hint += ": " + status.Reason;
    return hint;
}

std::optional<std::size_t> LiveSessionsOf(const std::string& statusJson) {
    const std::string key = "\"live_sessions\"";
    std::size_t at = statusJson.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    while (at < statusJson.size() && (statusJson[at] == ' ' || statusJson[at] == ':')) ++at;
    std::size_t end = at;
    while (end < statusJson.size() && statusJson[end] >= '0' && statusJson[end] <= '9') ++end;
    const std::optional<std::int32_t> n = ParseInt32(statusJson.substr(at, end - at));
    if (!n || *n < 0) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

bool TFailureWatch::Next(const TTrayStatus& status) {
    const bool show = seen_ && status.Failed && !failed_;
    seen_ = true;
    failed_ = status.Failed;
    return show;
}

// Changes only the action list; the menu reflects it when ShownMenuItems next builds its items
// from that list.
void ApplyStatus(const TTrayStatus& status, std::vector<TAction>& actions) {
    actions.at(ActSvcInstall).Visible = status.Install;
    actions.at(ActSvcUninstall).Visible = status.Uninstall;
    actions.at(ActSvcStart).Visible = status.Start;
    actions.at(ActSvcStop).Visible = status.Stop;
}

bool PortKeyAccepted(const std::string& text, std::size_t selStart, std::size_t selEnd, char32_t ch) {
    if (ch < 0x20 || ch == 0x7f) return true;  // Backspace and the Ctrl keys
    if (ch < '0' || ch > '9') return false;
    if (selStart > selEnd) std::swap(selStart, selEnd);
    selEnd = std::min(selEnd, text.size());
    selStart = std::min(selStart, selEnd);
    std::string result = text.substr(0, selStart);
    result += static_cast<char>(ch);
    result += text.substr(selEnd);
    return ParseConnectPortDigits(result).has_value();
}

std::optional<std::string> PortTextAfterPaste(const std::string& text, std::size_t selStart,
                                              std::size_t selEnd, const std::string& pasted) {
    std::size_t begin = 0, end = pasted.size();
    while (begin < end &&
           (pasted[begin] == ' ' || pasted[begin] == '\t' || pasted[begin] == '\r' || pasted[begin] == '\n'))
        ++begin;
    while (end > begin && (pasted[end - 1] == ' ' || pasted[end - 1] == '\t' || pasted[end - 1] == '\r' ||
                           pasted[end - 1] == '\n'))
        --end;
    if (begin == end) return std::nullopt;
    for (std::size_t i = begin; i < end; ++i)
        if (pasted[i] < '0' || pasted[i] > '9') return std::nullopt;
    if (selStart > selEnd) std::swap(selStart, selEnd);
    selEnd = std::min(selEnd, text.size());
    selStart = std::min(selStart, selEnd);
    std::string result = text.substr(0, selStart) + pasted.substr(begin, end - begin) + text.substr(selEnd);
    if (!ParseConnectPortDigits(result)) return std::nullopt;
    return result;
}

std::string PortFieldRefusal() { return "The listen port is a number from " + ConnectPortRange() + "."; }

// For example, 0 becomes "1" and 70000 becomes "65535".
std::string PortText(std::int32_t port) { return std::to_string(std::clamp(port, kPortMin, kPortMax)); }

// The fallback 0 lies outside the port range, so SettingsProblem catches unreadable text with its
// ordinary range check.
std::int32_t PortNumber(const std::string& text) { return ParseInt32(text).value_or(0); }

std::optional<std::string> SettingsProblem(const std::string& portText, const std::string& separator) {
    const std::int32_t port = PortNumber(portText);
    if (!IsConnectPort(port)) return "The listen port must be a number from " + ConnectPortRange() + ".";
    if (separator.empty()) return "The separator must not be empty.";
    // Otherwise the setting's own form, which the start would refuse.
    const std::string problem = SettingProblem(*FindSetting("UserHostSeparator"), separator);
    if (!problem.empty()) return ErrorDisplayText(problem);
    return std::nullopt;
}

}  // namespace tray
