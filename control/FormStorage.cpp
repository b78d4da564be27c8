// Restore and save of a registry storage.
#include "control/FormStorage.h"

#include <algorithm>
#include <memory>

namespace {

constexpr const char* kFormVersion = "FormVersion";

reg::Root RootOf(TPlacementRoot root) {
    return root == prLocalMachine ? reg::Root::LocalMachine : reg::Root::CurrentUser;
}

}  // namespace

std::optional<std::int32_t> ParseInt32(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + (text[i] - '0');
        if (n > 2147483648LL) return std::nullopt;
    }
    if (negative) n = -n;
    if (n > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(n);
}

std::string TNamedValue::AsText() const {
    if (const auto* n = std::get_if<std::int32_t>(&Value)) return std::to_string(*n);
    return std::get<std::string>(Value);
}

std::optional<std::int32_t> TNamedValue::AsInteger() const {
    if (const auto* n = std::get_if<std::int32_t>(&Value)) return *n;
    return ParseInt32(std::get<std::string>(Value));
}

std::optional<std::string> TStorageAccess::ReadString(const std::string& name) {
    if (!key_) return std::nullopt;
    reg::Value value;
    if (key_->Read(name, value) != reg::kOk) return std::nullopt;
    if (!value.IsText()) throw EStorageError("Invalid data type for '" + name + "'");
    return value.data;
}

void TStorageAccess::WriteString(const std::string& name, const std::string& value) {
    if (!key_) throw EStorageError("Failed to create key " + section_);
    if (key_->Write(name, reg::Value::Text(value)) != reg::kOk)
        throw EStorageError("Failed to set data for '" + name + "'");
}

void TFormStorage::SetNamedValue(const std::string& name, std::int32_t value) {
    auto it = std::find_if(NamedValues.begin(), NamedValues.end(),
                           [&](const TNamedValue& v) { return v.Name == name; });
    if (it == NamedValues.end())
        NamedValues.push_back({name, value});
    else
        it->Value = value;
}

void TFormStorage::SetNamedValue(const std::string& name, const std::string& value) {
    auto it = std::find_if(NamedValues.begin(), NamedValues.end(),
                           [&](const TNamedValue& v) { return v.Name == name; });
    if (it == NamedValues.end())
        NamedValues.push_back({name, value});
    else
        it->Value = value;
}

const TNamedValue* TFormStorage::FindNamedValue(const std::string& name) const {
    auto it = std::find_if(NamedValues.begin(), NamedValues.end(),
                           [&](const TNamedValue& v) { return v.Name == name; });
    return it == NamedValues.end() ? nullptr : &*it;
}

std::string TFormStorage::KeyPath() const {
    std::string path = IniFileName;
    if (!IniSection.empty()) {
        if (!path.empty() && path.back() != '\\') path += '\\';
        path += IniSection;
    }
    return path;
}

void TFormStorage::Restore() {
    int err = 0;
    // A key that cannot be opened counts as a key without values.
    std::unique_ptr<reg::Key> key = reg::Open(RootOf(RegistryRoot), KeyPath(), false, err);
    TStorageAccess access(key.get(), err, IniSection);

    const std::optional<std::string> version = access.ReadString(kFormVersion);
    const std::int32_t formVersion = version ? ParseInt32(*version).value_or(0) : 0;
    if (formVersion < 0) return;

    for (auto& value : NamedValues) {
        if (std::optional<std::string> text = access.ReadString(value.Name)) value.Value = *text;
    }
    if (RestorePosition) RestorePosition(access);
    if (OnRestorePlacement) OnRestorePlacement();
}

void TFormStorage::Save() {
    if (OnSavePlacement) OnSavePlacement();
    int err = 0;
    std::unique_ptr<reg::Key> key = reg::Open(RootOf(RegistryRoot), KeyPath(), true, err);
    TStorageAccess access(key.get(), err, IniSection);

    access.WriteString(kFormVersion, "0");
    for (const auto& value : NamedValues) access.WriteString(value.Name, value.AsText());
    if (SavePosition) SavePosition(access);
}
