// The Advanced dialog's fields from the table of settings, and the reading
// and writing of their texts.
#include "tray/AdvancedDialogModel.h"

#include <cctype>
#include <memory>

#include "control/FormStorage.h"
#include "control/SettingTexts.h"

namespace tray {

// Derives the dialog's fields from the labelled rows of the settings table and turns their stored
// texts into what the controls show and back into values to write. AdvancedFields copies the rows
// on its first call and keeps them, so pointers from FindAdvancedField stay valid. Lists of texts
// carry no names: entry i belongs to field i, and every list passed in must keep that order. Texts
// are read, checked by FirstAdvancedProblem, reduced to the differences by ChangedAdvancedSettings
// and written by SaveAdvancedValues; the save itself checks nothing.
const std::vector<TAdvancedField>& AdvancedFields() {
    static const std::vector<TAdvancedField> fields = [] {
        std::vector<TAdvancedField> rows;
        for (const TSetting& setting : Settings())
            if (setting.Label) rows.push_back(setting);
        return rows;
    }();
    return fields;
}

// Earlier fields choose first, and each chosen letter joins `used` in lower case. With "c" taken,
// "Connect timeout" becomes "Connect &timeout". A label with no free letter gets no access key.
std::vector<std::string> AccessKeyLabels(const std::string& taken) {
    std::string used;
    for (char c : taken) used += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> labels;
    for (const TAdvancedField& field : AdvancedFields()) {
        const std::string label = field.Label;
        // The casts to unsigned char matter: isalpha and tolower are undefined for negative
        // values, which a plain char above 127 can have.
        const auto freeLetter = [&](std::size_t i) {
            const unsigned char c = static_cast<unsigned char>(label[i]);
            return std::isalpha(c) && used.find(static_cast<char>(std::tolower(c))) == std::string::npos;
        };
        std::size_t key = std::string::npos;
        for (std::size_t i = 0; i < label.size() && key == std::string::npos; ++i)
            if ((i == 0 || label[i - 1] == ' ') && freeLetter(i)) key = i;
        for (std::size_t i = 0; i < label.size() && key == std::string::npos; ++i)
            if (freeLetter(i)) key = i;
        std::string text;
        // An ampersand that belongs to the label is doubled, so that it is shown and not taken as
        // the mark of an access key.
        for (std::size_t i = 0; i < label.size(); ++i) {
            if (i == key) text += '&';
            text += label[i];
            if (label[i] == '&') text += '&';
        }
        if (key != std::string::npos)
            used += static_cast<char>(std::tolower(static_cast<unsigned char>(label[key])));
        labels.push_back(text);
    }
    return labels;
}

// Only "1" checks the box; a text such as "yes" leaves it unchecked and does not fall back to the
// default.
bool SwitchChecked(const TAdvancedField& field, const std::string& stored) {
    const std::string text = TrimBlanks(stored);
    return (text.empty() ? std::string(field.Default) : text) == "1";
}

// Splits at each bar: "off|prefer|require" gives three choices. The last piece has no bar after
// it, and substr cuts the oversized length at the end of the text. No Choices gives an empty list.
std::vector<std::string> ChoicesOf(const TAdvancedField& field) {
    std::vector<std::string> choices;
    if (!field.Choices) return choices;
    const std::string all = field.Choices;
    for (std::size_t start = 0;;) {
        const std::size_t bar = all.find('|', start);
        choices.push_back(all.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return choices;
}

// Tries the stored text against every choice before the default. With "off|prefer|require", "
// Prefer " gives 1. If neither matches the result is 0, also for a field without choices, where 0
// is no valid index.
std::size_t ChoiceIndex(const TAdvancedField& field, const std::string& stored) {
    const std::vector<std::string> choices = ChoicesOf(field);
    // As the reader takes them: in any case.
    const auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const std::string& wanted : {lower(TrimBlanks(stored)), lower(field.Default)})
        for (std::size_t i = 0; i < choices.size(); ++i)
            if (lower(choices[i]) == wanted) return i;
    return 0;
}

// Only the first occurrence of the name is replaced, and a message without it comes back
// unchanged. For TlsPorts labelled "TLS ports:", "Invalid data type for 'TlsPorts'" ends in 'TLS
// ports'.
std::string FieldMessage(const TAdvancedField& field, const std::string& message) {
    std::string label = field.Label;
    if (!label.empty() && label.back() == ':') label.pop_back();
    std::string text = message;
    const std::size_t at = text.find(field.Name);
    if (at != std::string::npos) text.replace(at, std::string(field.Name).size(), label);
    return text;
}

std::optional<std::string> AdvancedProblem(const TAdvancedField& field, const std::string& text) {
    std::string problem = SettingProblem(field, text);
    if (problem.empty()) return std::nullopt;
    return problem;
}

// Stops at the shorter of the two lists, so fields without a text are not checked.
std::optional<TAdvancedProblem> FirstAdvancedProblem(const std::vector<std::string>& texts) {
    const auto& fields = AdvancedFields();
    for (std::size_t i = 0; i < fields.size() && i < texts.size(); ++i) {
        if (std::optional<std::string> problem = AdvancedProblem(fields[i], texts[i]))
            return TAdvancedProblem{i, *problem};
    }
    return std::nullopt;
}

std::vector<std::string> ReadAdvancedSettings(reg::Root root, const std::string& keyPath) {
    std::vector<std::string> texts;
    for (const TAdvancedField& field : AdvancedFields())
        texts.push_back(ReadSettingText(root, keyPath, field.Name));
    return texts;
}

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
        const std::string text = TrimBlanks(texts[i]);
        // Both sides are trimmed, so "30" against a stored " 30 " is no change and the stored
        // blanks stay. A field beyond the end of `stored` counts as changed.
        if (i < stored.size() && TrimBlanks(stored[i]) == text) continue;
        changed.push_back({fields[i].Name, text});
    }
    return changed;
}

void SaveAdvancedValues(reg::Root root, const std::string& keyPath, const std::string& section,
                        const std::vector<TAdvancedValue>& values) {
    // Must precede the open, which would create the key.
    if (values.empty()) return;
    int err = 0;
    std::unique_ptr<reg::Key> key = reg::Open(root, keyPath, true, err);
    if (!key) throw EStorageError("Failed to create key " + section);
    // The first failed write throws and ends the loop; values earlier in the list stay written.
    for (const TAdvancedValue& value : values) {
        if (key->Write(value.Name, reg::Value::Text(value.Text)) != reg::kOk)
            throw EStorageError("Failed to set data for '" + value.Name + "'");
    }
}

void SaveAdvancedSettings(reg::Root root, const std::string& keyPath, const std::string& section,
                          const std::vector<std::string>& stored, const std::vector<std::string>& texts) {
    SaveAdvancedValues(root, keyPath, section, ChangedAdvancedSettings(stored, texts));
}

}  // namespace tray
