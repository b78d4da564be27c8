// The Advanced dialog's fields from the table of settings, and the reading
// and writing of their texts.
#include "tray/AdvancedDialogModel.h"

#include <memory>

#include "control/FormStorage.h"

namespace tray {

const std::vector<TAdvancedField>& AdvancedFields() {
    static const std::vector<TAdvancedField> fields = [] {
        std::vector<TAdvancedField> rows;
        for (const TSetting& setting : Settings())
            if (setting.Label) rows.push_back(setting);
        return rows;
    }();
    return fields;
}

std::optional<std::string> AdvancedProblem(const TAdvancedField& field, const std::string& text) {
    std::string problem = SettingProblem(field, text);
    if (problem.empty()) return std::nullopt;
    return problem;
}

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
        if (i < stored.size() && stored[i] == texts[i]) continue;
        changed.push_back({fields[i].Name, texts[i]});
    }
    return changed;
}

void SaveAdvancedValues(reg::Root root, const std::string& keyPath, const std::string& section,
                        const std::vector<TAdvancedValue>& values) {
    if (values.empty()) return;
    int err = 0;
    std::unique_ptr<reg::Key> key = reg::Open(root, keyPath, true, err);
    if (!key) throw EStorageError("Failed to create key " + section);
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
