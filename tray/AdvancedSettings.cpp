// The table of the "Advanced" dialog's fields and their checks, reading
// and writing: every check is the registry reader's own parser.
#include "tray/AdvancedSettings.h"

#include <memory>

#include "control/ConnectionLog.h"
#include "control/ExtraSettings.h"
#include "control/FormStorage.h"
#include "control/TarnwickOptions.h"

namespace tray {

namespace {

void CheckSeconds(const std::string& name, const std::string& text) {
    ParseSeconds(name, text, 1, kMaxTimeoutSeconds);
}
void CheckSwitch(const std::string& name, const std::string& text) { ParseSwitch(name, text, false); }
void CheckAddress(const std::string& name, const std::string& text) { ParseListenAddress(name, text); }
void CheckClients(const std::string& name, const std::string& text) { ParseClientAllowList(name, text); }
void CheckTargets(const std::string& name, const std::string& text) { ParseTargetAllowList(name, text); }
void CheckCount(const std::string& name, const std::string& text) { ParseCount(name, text, kMaxConnectionCount); }
void CheckDays(const std::string& name, const std::string& text) {
    ParseDays(name, text, 1, kMaxConnectionLogDays);
}

}  // namespace

const std::vector<TAdvancedField>& AdvancedFields() {
    const TTarnwickOptions defaults;
    const auto n = [](std::int32_t value) { return "default " + std::to_string(value); };
    static const std::vector<TAdvancedField> fields = {
        {"ConnectTimeout", "Connect timeout (s):", n(defaults.ConnectTimeout), CheckSeconds},
        {"LoginTimeout", "Login timeout (s):", n(defaults.LoginTimeout), CheckSeconds},
        {"StandardReplies", "Standard replies (0/1):", n(defaults.StandardReplies), CheckSwitch},
        {"ListenAddress", "Listen address:", "default: every interface", CheckAddress},
        {"ClientAllowList", "Allowed clients:", "default: every client", CheckClients},
        {"TargetAllowList", "Allowed servers:", "default: any but this host", CheckTargets},
        {"MaxConnections", "Max. connections:", "default 0 = no limit", CheckCount},
        {"MaxConnectionsPerClient", "Max. per client:", "default 0 = no limit", CheckCount},
        {"ConnectionLog", "Connection log (0/1):", n(defaults.ConnectionLog), CheckSwitch},
        {"ConnectionLogDays", "Keep log files (days):", n(defaults.ConnectionLogDays), CheckDays},
    };
    return fields;
}

std::optional<std::string> AdvancedProblem(const TAdvancedField& field, const std::string& text) {
    try {
        field.Check(field.Name, text);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<TAdvancedProblem> FirstAdvancedProblem(const std::vector<std::string>& texts) {
    const auto& fields = AdvancedFields();
    for (std::size_t i = 0; i < fields.size() && i < texts.size(); ++i) {
        if (std::optional<std::string> problem = AdvancedProblem(fields[i], texts[i])) return TAdvancedProblem{i, *problem};
    }
    return std::nullopt;
}

std::vector<std::string> ReadAdvancedSettings(reg::Root root, const std::string& keyPath) {
    std::vector<std::string> texts;
    for (const TAdvancedField& field : AdvancedFields()) texts.push_back(ReadSettingText(root, keyPath, field.Name));
    return texts;
}

void SaveAdvancedSettings(reg::Root root, const std::string& keyPath, const std::string& section,
                          const std::vector<std::string>& stored, const std::vector<std::string>& texts) {
    const auto& fields = AdvancedFields();
    std::unique_ptr<reg::Key> key;
    for (std::size_t i = 0; i < fields.size() && i < texts.size(); ++i) {
        if (i < stored.size() && stored[i] == texts[i]) continue;
        if (!key) {
            int err = 0;
            key = reg::Open(root, keyPath, true, err);
            if (!key) throw EStorageError("Failed to create key " + section);
        }
        if (key->Write(fields[i].Name, reg::Value::Text(texts[i])) != reg::kOk)
            throw EStorageError("Failed to set data for '" + std::string(fields[i].Name) + "'");
    }
}

}  // namespace tray
