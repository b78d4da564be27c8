// Which tray commands need an administrator, and the command line of the
// elevated copy of the program that runs one of them for a tray without
// administrator rights ("tarnwick.exe /elevated install"). The copy trusts
// nothing on its command line: every argument is checked again there.
// Platform-independent, so that the decisions and the parsing are tested
// everywhere; tray/windows/AdminRights.cpp runs them on Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tray/AdvancedDialogModel.h"
#include "tray/TrayModel.h"

namespace tray {

// What only an administrator may do. ShowConnections opens the Connections
// window for the service alone, in a copy that ends when it is closed.
enum class TAdminAction { Install, Uninstall, Start, Stop, SaveSettings, ShowConnections };

// The administrator's action behind a menu command, if it has one (the
// service commands; the settings dialog saves through SaveSettings).
std::optional<TAdminAction> AdminActionOf(TActionId id);
// The command must run in an elevated copy: it needs an administrator
// and this process does not have the rights of one.
bool NeedsElevation(TActionId id, bool elevated);

struct TElevatedRequest {
    TAdminAction Action = TAdminAction::Install;
    // SaveSettings only: the values to store, as the dialog accepted them.
    std::int32_t ListenPort = 0;
    std::string UserHostSeparator;
    // SaveSettings only: the Advanced dialog's changed values, each named
    // as in AdvancedFields().
    std::vector<TAdvancedValue> Advanced;
};

// The switch that starts an elevated copy; it must be the first argument.
inline constexpr const char* kElevatedSwitch = "elevated";

// The arguments of the copy after the program's path: "/elevated" and the
// action's name ("install", "uninstall", "start", "stop", "save",
// "connections"); a save
// adds the port in decimal and the separator's UTF-8 bytes in hexadecimal,
// then one argument per advanced value: "Name=text" in hexadecimal. So the
// command line holds letters and digits only.
std::vector<std::string> ElevatedArguments(const TElevatedRequest& request);
// The same joined by blanks: the parameters for starting the copy.
std::string ElevatedParameters(const TElevatedRequest& request);

// The arguments ask for an elevated action (the first is the switch).
bool IsElevatedRequest(const std::vector<std::string>& arguments);
// The request of such arguments; empty, with the reason in `problem`,
// when any argument is missing, extra or of no valid form, or the values
// would not pass the settings dialog (an advanced value: a name not in
// AdvancedFields(), named twice, or a text its reader refuses).
std::optional<TElevatedRequest> ParseElevatedRequest(const std::vector<std::string>& arguments,
                                                     std::string& problem);

// Exit codes of the elevated copy.
inline constexpr int kElevatedDone = 0;     // the action succeeded
inline constexpr int kElevatedFailed = 1;   // it failed; the copy showed why
inline constexpr int kElevatedRefused = 2;  // a command line of no valid form: nothing done

// What the tray shows when the action could not be run with administrator
// rights (elevation refused, the copy not started, or it refused the request).
const char* ElevationFailureText(TAdminAction action);

}  // namespace tray
