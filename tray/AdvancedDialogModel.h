// The model of the "Advanced" dialog: one field per row of the table of
// settings (control/SettingsTable.h) that has a label, top to bottom, with
// the row's own check, so the dialog refuses exactly what would stop the
// proxy's start, with the same message; and the reading and writing of
// those settings in the settings key. A new setting with a label is a new
// field: nothing here or in the dialog changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/Registry.h"
#include "control/SettingsTable.h"

namespace tray {

// A field of the dialog: its row of the table (Name, Label, HintOf()).
using TAdvancedField = TSetting;

// The fields of the dialog, top to bottom.
const std::vector<TAdvancedField>& AdvancedFields();

// Why a field's text would stop the start (the reader's message), or
// empty when the text is valid.
std::optional<std::string> AdvancedProblem(const TAdvancedField& field, const std::string& text);
// The labels of the fields in their order, each with an access key ("&"
// before it): the first letter of one of its words that no earlier label
// and no letter of `taken` has, else any such letter.
std::vector<std::string> AccessKeyLabels(const std::string& taken = "");

// What a field's control shows. A check box is checked for "1", and for a
// blank text when the default is "1"; a drop-down shows the stored choice,
// or the default's for a blank text or one not among them. A control left
// as it opened gives back the stored text (even one it cannot show, which
// the start then reports); a changed one gives its own text.
bool SwitchChecked(const TAdvancedField& field, const std::string& stored);
std::vector<std::string> ChoicesOf(const TAdvancedField& field);
std::size_t ChoiceIndex(const TAdvancedField& field, const std::string& stored);

// A message of the reader as the dialog shows it: the field's label (its
// colon left out) where the message names the registry value.
std::string FieldMessage(const TAdvancedField& field, const std::string& message);

// The first field whose text is invalid, with its message: the index
// into AdvancedFields(); empty when every text is valid.
struct TAdvancedProblem {
    std::size_t Field;
    std::string Message;
};
std::optional<TAdvancedProblem> FirstAdvancedProblem(const std::vector<std::string>& texts);

// The texts of the fields as stored in root\keyPath, in the order of the
// table; empty for a missing value. A value that is not text fails as the
// reader does ("Invalid data type for '<name>'").
std::vector<std::string> ReadAdvancedSettings(reg::Root root, const std::string& keyPath);
// The row of that registry name (exactly as in the table), or null.
const TAdvancedField* FindAdvancedField(const std::string& name);

// One setting to store: its registry name and its text.
struct TAdvancedValue {
    std::string Name;
    std::string Text;
    bool operator==(const TAdvancedValue&) const = default;
};
// The settings whose text differs from `stored`, in the table's order;
// blanks around a text do not count, and the text stored is trimmed.
std::vector<TAdvancedValue> ChangedAdvancedSettings(const std::vector<std::string>& stored,
                                                    const std::vector<std::string>& texts);
// Writes the values as REG_SZ; nothing (not even the key) when there are
// none. Fails like SaveAdvancedSettings.
void SaveAdvancedValues(reg::Root root, const std::string& keyPath, const std::string& section,
                        const std::vector<TAdvancedValue>& values);
// Writes each text that differs from `stored` as REG_SZ (an empty text
// stays as an empty value: the default). Values not changed are not
// touched. Fails like a save of the store ("Failed to create key ...",
// "Failed to set data for '<name>'").
void SaveAdvancedSettings(reg::Root root, const std::string& keyPath, const std::string& section,
                          const std::vector<std::string>& stored, const std::vector<std::string>& texts);

}  // namespace tray
