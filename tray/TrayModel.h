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

// What the status computation asks. The service queries are asked only
// when the rules need them.
struct TStatusSources {
    bool IsWinNT = false;
    std::function<bool()> ServiceInstalled;
    std::function<bool()> ServiceRunning;
    std::function<bool()> ServerActive;
};

struct TTrayStatus {
    bool Install = false;
    bool Uninstall = false;
    bool Start = false;
    bool Stop = false;
    std::string Text;  // "running", "error binding socket", ...
};

TTrayStatus ComputeStatus(const TStatusSources& sources);
// The tray hint: the application title, a blank and the status text.
std::string TrayHint(const std::string& title, const std::string& statusText);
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
