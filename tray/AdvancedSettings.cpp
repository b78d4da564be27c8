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

// Holds the table of the dialog's fields and checks, reads and writes their texts. Each check
// hands the text to a parser and drops the result, so a thrown exception is the only sign of a bad
// text; AdvancedProblem turns it into a message. The lists of texts are matched to the table by
// index, so they must keep its order. A save compares the texts with the stored ones and writes
// just the differences, without running the checks, which the caller has to do first.
void CheckSeconds(const std::string& name, const std::string& text) {
    ParseSeconds(name, text, 1, kMaxTimeoutSeconds);
}
void CheckSwitch(const std::string& name, const std::string& text) { ParseSwitch(name, text, false); }
void CheckAddress(const std::string& name, const std::string& text) { ParseListenAddress(name, text); }
void CheckClients(const std::string& name, const std::string& text) { ParseClientAllowList(name, text); }
void CheckTargets(const std::string& name, const std::string& text) { ParseTargetAllowList(name, text); }
// The limit is given here and not by the parser, so it has to stay equal to the one used when the
// setting is read, or the dialog and the start would disagree. The same goes for the seconds and
// the days.
void CheckCount(const std::string& name, const std::string& text) { ParseCount(name, text, kMaxConnectionCount); }
void CheckDays(const std::string& name, const std::string& text) {
    ParseDays(name, text, 1, kMaxConnectionLogDays);
}
void CheckTlsPorts(const std::string& name, const std::string& text) { ParseTlsPorts(name, text); }
void CheckStartTls(const std::string& name, const std::string& text) { ParseStartTls(name, text); }
// The reader takes any path; whether the file holds certificates is found
// when the proxy starts (and stops it, naming the setting).
void CheckCaFile(const std::string&, const std::string&) {}

}  // namespace

// Each row is the registry name, the label, the hint and the check. The position of a row is also
// its index in every list of texts, so a new row shifts those after it.
const std::vector<TAdvancedField>& AdvancedFields() {
    const TTarnwickOptions defaults;
    // Takes an integer, so a switch appears in its hint as a digit, as in "default 1", matching
    // the 0/1 in its label.
    const auto n = [](std::int32_t value) { return "default " + std::to_string(value); };
    // Filled on the first call only. Hints built with n follow the defaults of the options; those
    // written out, such as "default 563; 0 = none", have to be edited by hand when a default
    // changes.
    static const std::vector<TAdvancedField> fields = {
        {"ConnectTimeout", "Connect timeout (s):", n(defaults.ConnectTimeout), CheckSeconds},
        {"LoginTimeout", "Login timeout (s):", n(defaults.LoginTimeout), CheckSeconds},
        {"StandardReplies", "Standard replies (0/1):", n(defaults.StandardReplies), CheckSwitch},
        {"ListenAddress", "Listen address:", "default: every interface", CheckAddress},
        {"ClientAllowList", "Allowed clients:", "default: local networks; * = all", CheckClients},
        {"TargetAllowList", "Allowed servers:", "default: any but this host", CheckTargets},
        {"MaxConnections", "Max. connections:", "default 0 = no limit", CheckCount},
        {"MaxConnectionsPerClient", "Max. per client:", "default 0 = no limit", CheckCount},
        {"ConnectionLog", "Connection log (0/1):", n(defaults.ConnectionLog), CheckSwitch},
        {"ConnectionLogDays", "Keep log files (days):", n(defaults.ConnectionLogDays), CheckDays},
        {"TlsPorts", "TLS ports:", "default 563; 0 = none", CheckTlsPorts},
        {"UpstreamStartTls", "STARTTLS to servers:", "off, prefer or require; default off", CheckStartTls},
        {"TlsCaFile", "CA file:", "default: the system's store", CheckCaFile},
        {"TlsVerify", "Verify servers (0/1):", n(defaults.TlsVerify), CheckSwitch},
    };
    return fields;
}

// An empty text goes to the check like any other, so the parser decides whether it is valid. Only
// exceptions derived from std::exception become a message; others pass through to the caller.
std::optional<std::string> AdvancedProblem(const TAdvancedField& field, const std::string& text) {
    try {
        field.Check(field.Name, text);
    } catch (const std::exception& e) {
        // Copied into a string because the text of what() may not outlive the exception.
        return std::string(e.what());
    }
    return std::nullopt;
}

// Reports one problem at a time, the topmost; its index lets the caller find the field. Fields
// beyond the end of `texts` are not checked.
std::optional<TAdvancedProblem> FirstAdvancedProblem(const std::vector<std::string>& texts) {
    const auto& fields = AdvancedFields();
    for (std::size_t i = 0; i < fields.size() && i < texts.size(); ++i) {
        if (std::optional<std::string> problem = AdvancedProblem(fields[i], texts[i])) return TAdvancedProblem{i, *problem};
    }
    return std::nullopt;
}

// Adds one entry per field, so the result fits the index rule of the table. An exception from a
// read leaves no partial list.
std::vector<std::string> ReadAdvancedSettings(reg::Root root, const std::string& keyPath) {
    std::vector<std::string> texts;
    for (const TAdvancedField& field : AdvancedFields()) texts.push_back(ReadSettingText(root, keyPath, field.Name));
    return texts;
}

// The comparison is exact, including case. The pointer leads into the static table, so the caller
// must not free it.
const TAdvancedField* FindAdvancedField(const std::string& name) {
    for (const TAdvancedField& field : AdvancedFields())
        if (name == field.Name) return &field;
    return nullptr;
}

std::vector<TAdvancedValue> ChangedAdvancedSettings(const std::vector<std::string>& stored,
                                                    const std::vector<std::string>& texts) {
    const auto& fields = AdvancedFields();
    std::vector<TAdvancedValue> changed;
    for (std::size_t i = 0; i < fields.size() && i < texts.size(); ++i) {
        // Compared character by character, so "30 " against a stored "30" is a change and is
        // written with its blank. With stored "30" and "" and texts "30" and "5", only
        // LoginTimeout is returned, with "5". A field with no stored entry counts as changed.
        if (i < stored.size() && stored[i] == texts[i]) continue;
        changed.push_back({fields[i].Name, texts[i]});
    }
    return changed;
}

void SaveAdvancedValues(reg::Root root, const std::string& keyPath, const std::string& section,
                        const std::vector<TAdvancedValue>& values) {
    // With nothing to write the key is not even opened, since opening it here would create it.
    if (values.empty()) return;
    int err = 0;
    std::unique_ptr<reg::Key> key = reg::Open(root, keyPath, true, err);
    // The section serves only this message; the key that is opened is given by keyPath alone.
    if (!key) throw EStorageError("Failed to create key " + section);
    // Values are written one by one in list order. A failure stops at that value, and those before
    // it remain stored.
    for (const TAdvancedValue& value : values) {
        if (key->Write(value.Name, reg::Value::Text(value.Text)) != reg::kOk)
            throw EStorageError("Failed to set data for '" + value.Name + "'");
    }
}

// `stored` should be the texts as read when the dialog opened: a value changed elsewhere since
// then is overwritten only if its field was edited too.
void SaveAdvancedSettings(reg::Root root, const std::string& keyPath, const std::string& section,
                          const std::vector<std::string>& stored, const std::vector<std::string>& texts) {
    SaveAdvancedValues(root, keyPath, section, ChangedAdvancedSettings(stored, texts));
}

}  // namespace tray
