// The table of the proxy's settings: every setting once, with its registry
// name, its default, its form (the parser and the message of
// control/SettingTexts.h), one line of help and its field in the tray's
// Advanced dialog. The controller reads and checks the settings through it,
// the tray builds its Advanced dialog from it, and the settings table of
// the README is checked against it. A new setting is one more row here and
// one more member of TTarnwickOptions, plus its use.
//
// Every setting is a registry text (REG_SZ) in the settings key. Two of
// them are named values of the settings store (control/FormStorage.h): a
// save writes them back. The others are only read, at every restore of the
// store: what an operator has not set stays unset, and a missing, empty or
// blank value means the default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/Registry.h"
#include "control/TarnwickOptions.h"

enum class TSettingKeep {
    kStoreValue,  // a named value of the store, written back by a save
    kReadOnly,    // read at every restore, never written by the controller
};

// How the Advanced dialog edits a setting: a text field, a check box (a
// 0/1 setting, checked for 1), a drop-down of the row's choices, or a
// file's path with a Browse button.
enum class TSettingField { kText, kSwitch, kChoice, kFile };

// A row names only what it has: left out, a setting is read-only, its
// default is named by its text, it has no field in the Advanced dialog and
// no check at the start.
struct TSetting {
    const char* Name;  // the registry value
    TSettingKeep Keep = TSettingKeep::kReadOnly;
    // The text that stands for the default: a read-only setting's blank
    // text reads as it, and TTarnwickOptions starts from it.
    const char* Default;
    // The default in words where its text says little ("every interface");
    // null: the text itself.
    const char* DefaultWords = nullptr;
    const char* Help;  // one line: what the setting does, in the README's words
    // The Advanced dialog's label and the hint beside the field (null: the
    // default's text after "default "); no label: not in that dialog (the
    // settings dialog has its own fields for the store's values).
    const char* Label = nullptr;
    const char* Hint = nullptr;
    TSettingField Field = TSettingField::kText;
    // kChoice: the texts to choose from, separated by "|".
    const char* Choices = nullptr;
    // Reads a text into its member of the options; throws the setting's
    // message for a text of no valid form. Called with the text as stored
    // (the table's ReadSetting puts the default in for a blank one).
    void (*Read)(const std::string& name, const std::string& text, TTarnwickOptions& options);
    // kStoreValue: the text a save writes.
    std::string (*Text)(const TTarnwickOptions& options) = nullptr;
    // A check of the value read that only the start makes (the listen
    // port's range, whether the CA file can be used); null: none. Throws
    // the setting's message.
    void (*CheckAtStart)(const std::string& name, const TTarnwickOptions& options) = nullptr;
};

// The rows, in the order they are read, checked and shown.
const std::vector<TSetting>& Settings();
// The row of that registry name (exactly as in the table), or null.
const TSetting* FindSetting(std::string_view name);

// The default as the documentation names it: DefaultWords, else the text.
std::string DefaultWords(const TSetting& setting);
// The Advanced dialog's hint of a row with a label.
std::string HintOf(const TSetting& setting);

// Reads `text` into `options` by the row's rules (a read-only setting's
// blank text as its default); throws its message.
void ReadSetting(const TSetting& setting, const std::string& text, TTarnwickOptions& options);
// Why `text` would stop the start (the message ReadSetting throws), or an
// empty text when it is valid.
std::string SettingProblem(const TSetting& setting, const std::string& text);

// The text of `name` in root\keyPath; empty when the key or the value is
// missing. A value of another type than text fails with
// "Invalid data type for '<name>'", and a store that cannot be read with
// the error that names its place, as a restore of the store does.
std::string ReadSettingText(reg::Root root, const std::string& keyPath, const std::string& name);
