// The platform-independent part of the tray interface: the actions and
// the popup menu, the status computation behind the service commands'
// visibility and the tray hint, and the rules of the settings dialog's
// port field. The Windows window code (MainForm.cpp, FmOptions.cpp) draws
// from these, and tests check them without a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/PortRange.h"

namespace tray {

// ---- Actions and popup menu ---------------------------------------------

// The actions, in the order of the action list.
enum TActionId : int {
    ActEditShow,
    ActEditSettings,
    ActSvcInstall,
    ActSvcUninstall,
    ActSvcStart,
    ActSvcStop,
    ActFileExit,
    ActHelpAbout,
    ActFileOpenLogFolder,
    ActFileConnections,
    kActionCount
};

struct TAction {
    TActionId Id;
    const char* Name;
    const char* Category;  // groups the actions; no effect at run time
    const char* Caption;
    bool Visible;
    bool Enabled;
};

// The actions with their captions and initial visibility.
std::vector<TAction> InitialActions();

// The menu command number of an action (WM_COMMAND identifier).
inline constexpr int kFirstCommand = 1000;
inline int CommandOf(TActionId id) { return kFirstCommand + id; }
// The action of a command number, if it is one.
std::optional<TActionId> ActionOfCommand(int command);

// A popup menu item: its action, or none for a separator.
struct TMenuItemDef {
    const char* Name;
    std::optional<TActionId> Action;
};
// The popup menu, top to bottom.
const std::vector<TMenuItemDef>& PopupMenuItems();
// The default item (drawn in bold).
inline constexpr TActionId kDefaultAction = ActEditSettings;

// One item of the menu as it is shown: a separator, or an action's caption.
struct TShownItem {
    bool Separator;
    std::string Caption;
    std::optional<TActionId> Action;
    bool Default;
};
// The items the menu shows for the given action states: each item with an
// action takes the action's visibility; separators always show.
std::vector<TShownItem> ShownMenuItems(const std::vector<TAction>& actions);

// ---- Status -----------------------------------------------------------------

// The service as the Service Control Manager reports it, with the reason
// the service left for a failed start.
enum class TServiceState { Unknown, Stopped, StartPending, StopPending, Running, Other };
struct TServiceReport {
    TServiceState State = TServiceState::Unknown;
    // The service-specific exit code of its last stop; 0: a clean stop.
    unsigned long ExitCode = 0;
    std::string Reason;  // the service's own words; may be empty
    // Of a running service: why the last apply of settings failed, in its
    // words; empty when it succeeded.
    std::string ApplyFailure;
};

// What the status computation asks. The service queries are asked only
// when the rules need them.
struct TStatusSources {
    bool IsWinNT = false;
    std::function<bool()> ServiceInstalled;
    std::function<TServiceReport()> Service;
    std::function<bool()> ServerActive;
    // The count of live sessions of the proxy shown, when it is known.
    std::function<std::optional<std::size_t>()> LiveSessions;
};

// Which of the tray's icons shows.
enum class TTrayIcon { Stopped, Running, Error };

struct TTrayStatus {
    bool Install = false;
    bool Uninstall = false;
    bool Start = false;
    bool Stop = false;
    std::string Text;  // "running", "error binding socket", "service starting", ...
    TTrayIcon Icon = TTrayIcon::Stopped;
    // The service stopped with a failure, or runs on after an apply of new
    // settings failed (ApplyFailed): why, in its words (or its exit code
    // when it left none).
    bool Failed = false;
    bool ApplyFailed = false;
    std::string Reason;
    // The proxy shown runs and says how many sessions it has.
    std::optional<std::size_t> Sessions;
};

TTrayStatus ComputeStatus(const TStatusSources& sources);
// The tray hint: the application title, a blank and the status text.
std::string TrayHint(const std::string& title, const std::string& statusText);
// The hint of a status: the above, then the count of sessions where it is
// known ("Tarnwick running, 3 sessions") or the reason of a failure.
std::string TrayHint(const std::string& title, const TTrayStatus& status);

// The count of live sessions in a status as the service's pipe gives it
// (the number after "live_sessions"); nothing when it has none.
std::optional<std::size_t> LiveSessionsOf(const std::string& statusJson);

// Follows the service from one status to the next and says when a failure
// is new, to be shown once: a failure (a failed stop, or an apply the
// running service could not take) that follows a state without one (a
// start, a running service, a clean stop). A failure seen
// first, when the tray starts, only shows in the hint and the icon.
class TFailureWatch {
public:
    // The status of this moment; true when its failure is to be shown now.
    bool Next(const TTrayStatus& status);
    // A start or an apply was asked for: the failed stop that follows is new
    // even when the service failed the same way before and the start was too
    // quick to be seen.
    void Asked() { failed_ = false; }

private:
    bool seen_ = false;
    bool failed_ = false;
};
// Applies the visibility of the four service actions.
void ApplyStatus(const TTrayStatus& status, std::vector<TAction>& actions);

// ---- Port field ---------------------------------------------------------------

// Whether a typed character is taken by the port field whose text is
// `text` with the selection [selStart, selEnd): control characters
// (Backspace, Ctrl+V, ...) always; a digit when the resulting text reads
// as a number from 1 to 65535; nothing else (no minus sign).
bool PortKeyAccepted(const std::string& text, std::size_t selStart, std::size_t selEnd, char32_t ch);
// The field's text after a paste of `pasted` over the selection, the
// blanks around the pasted text left out; empty when the result would not
// read as a number from 1 to 65535 (the field then keeps its text).
std::optional<std::string> PortTextAfterPaste(const std::string& text, std::size_t selStart,
                                              std::size_t selEnd, const std::string& pasted);
// What the field tells when it refuses a key or a paste.
std::string PortFieldRefusal();
// The text shown for a number set into the field: clamped into 1..65535.
std::string PortText(std::int32_t port);
// The field's number: its text as a decimal integer; 0 for an empty text
// or one that is no number. A pasted number outside the limits is read as
// it is.
std::int32_t PortNumber(const std::string& text);

// Why OK cannot take the dialog's values, or empty when it can.
std::optional<std::string> SettingsProblem(const std::string& portText, const std::string& separator);

// ---- About box -------------------------------------------------------------

// The address behind the About box's link, with the subject.
inline constexpr const char* kMailAddress = "tarnwick@brindlecote.example";
inline constexpr const char* kMailUrl = "mailto:tarnwick@brindlecote.example?subject=Tarnwick";
inline constexpr const char* kAboutSentence =
    "Tarnwick is a handy program for reading news in a network with limited access to Internet.";

}  // namespace tray
