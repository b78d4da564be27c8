// The administrator's actions and the elevated copy's command line.
#include "tray/Elevation.h"

#include "base/AsciiText.h"

namespace tray {

namespace {

struct ActionName {
    TAdminAction Action;
    const char* Name;
};

constexpr ActionName kNames[] = {
    {TAdminAction::Install, "install"},   {TAdminAction::Uninstall, "uninstall"},
    {TAdminAction::Start, "start"},       {TAdminAction::Stop, "stop"},
    {TAdminAction::SaveSettings, "save"}, {TAdminAction::ShowConnections, "connections"},
};

// More than any separator anyone types; bounds what the copy decodes.
constexpr std::size_t kMaxSeparatorBytes = 256;
// Bounds one advanced "Name=text" (long allow lists fit); the system's
// limit of a command line bounds them all.
constexpr std::size_t kMaxAdvancedBytes = 8192;

const char* NameOf(TAdminAction action) {
    for (const ActionName& n : kNames)
        if (n.Action == action) return n.Name;
    return "";
}

std::string Hex(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        text += ascii::HexDigit(c >> 4);
        text += ascii::HexDigit(c);
    }
    return text;
}

std::optional<std::string> FromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = ascii::HexDigitValue(text[i]), low = ascii::HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

bool IsSwitch(const std::string& arg, const char* name) {
    return arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') &&
           ascii::EqualsIgnoringCase(std::string_view(arg).substr(1), name);
}

}  // namespace

std::optional<TAdminAction> AdminActionOf(TActionId id) {
    switch (id) {
        case ActSvcInstall: return TAdminAction::Install;
        case ActSvcUninstall: return TAdminAction::Uninstall;
        case ActSvcStart: return TAdminAction::Start;
        case ActSvcStop: return TAdminAction::Stop;
        default: return std::nullopt;
    }
}

bool NeedsElevation(TActionId id, bool elevated) { return !elevated && AdminActionOf(id).has_value(); }

std::vector<std::string> ElevatedArguments(const TElevatedRequest& request) {
    std::vector<std::string> args = {std::string("/") + kElevatedSwitch, NameOf(request.Action)};
    if (request.Action == TAdminAction::SaveSettings) {
        args.push_back(std::to_string(request.ListenPort));
        args.push_back(Hex(request.UserHostSeparator));
        for (const TAdvancedValue& value : request.Advanced)
            args.push_back(Hex(value.Name + "=" + value.Text));
    }
    return args;
}

std::string ElevatedParameters(const TElevatedRequest& request) {
    std::string text;
    for (const std::string& arg : ElevatedArguments(request)) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

bool IsElevatedRequest(const std::vector<std::string>& arguments) {
    return !arguments.empty() && IsSwitch(arguments[0], kElevatedSwitch);
}

std::optional<TElevatedRequest> ParseElevatedRequest(const std::vector<std::string>& arguments,
                                                     std::string& problem) {
    if (!IsElevatedRequest(arguments)) {
        problem = "not an elevated request";
        return std::nullopt;
    }
    if (arguments.size() < 2) {
        problem = "no action named";
        return std::nullopt;
    }
    TElevatedRequest request;
    bool known = false;
    for (const ActionName& n : kNames) {
        if (arguments[1] == n.Name) {
            request.Action = n.Action;
            known = true;
        }
    }
    if (!known) {
        problem = "unknown action";
        return std::nullopt;
    }
    const bool save = request.Action == TAdminAction::SaveSettings;
    if (save ? arguments.size() < 4 : arguments.size() != 2) {
        problem = "wrong number of arguments";
        return std::nullopt;
    }
    if (request.Action != TAdminAction::SaveSettings) return request;

    const std::string& port = arguments[2];
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        problem = "the port is no decimal number";
        return std::nullopt;
    }
    const std::string& hex = arguments[3];
    std::optional<std::string> separator = hex.size() <= 2 * kMaxSeparatorBytes ? FromHex(hex) : std::nullopt;
    if (!separator || separator->find('\0') != std::string::npos) {
        problem = "the separator is not in hexadecimal";
        return std::nullopt;
    }
    if (std::optional<std::string> settings = SettingsProblem(port, *separator)) {
        problem = *settings;
        return std::nullopt;
    }
    request.ListenPort = PortNumber(port);
    request.UserHostSeparator = *separator;

    for (std::size_t i = 4; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        std::optional<std::string> pair = arg.size() <= 2 * kMaxAdvancedBytes ? FromHex(arg) : std::nullopt;
        const std::size_t equals = pair ? pair->find('=') : std::string::npos;
        if (!pair || equals == std::string::npos || pair->find('\0') != std::string::npos) {
            problem = "an advanced value is not \"name=text\" in hexadecimal";
            return std::nullopt;
        }
        TAdvancedValue value{pair->substr(0, equals), pair->substr(equals + 1)};
        const TAdvancedField* field = FindAdvancedField(value.Name);
        if (!field) {
            problem = "no advanced setting is named \"" + value.Name + "\"";
            return std::nullopt;
        }
        for (const TAdvancedValue& earlier : request.Advanced) {
            if (earlier.Name == value.Name) {
                problem = value.Name + " is named twice";
                return std::nullopt;
            }
        }
        if (std::optional<std::string> refused = AdvancedProblem(*field, value.Text)) {
            problem = *refused;
            return std::nullopt;
        }
        request.Advanced.push_back(std::move(value));
    }
    return request;
}

const char* ElevationFailureText(TAdminAction action) {
    switch (action) {
        case TAdminAction::Install: return "Installing service failed! Check access rights.";
        case TAdminAction::Uninstall: return "Uninstalling service failed! Check access rights.";
        case TAdminAction::Start: return "Starting service failed! Check access rights.";
        case TAdminAction::Stop: return "Stopping service failed! Check access rights.";
        case TAdminAction::SaveSettings: return "Saving settings failed! Check access rights.";
        case TAdminAction::ShowConnections:
            return "Showing the service's connections failed! Check access rights.";
    }
    return "";
}

}  // namespace tray
