// Restore and save of a registry storage.
#include "control/FormStorage.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Moves named values, and optionally a window's position, between memory and one registry key.
// Restore replaces the entries of NamedValues with the stored texts and Save writes them all back;
// both wrap the opened key in a TStorageAccess, which the position hooks share. Restore looks up
// just the names already entered, so SetNamedValue has to come first. Without a key, reads find
// nothing but writes throw. BindWindowPosition ties the window functions to the two hooks.
constexpr const char* kFormVersion = "FormVersion";

reg::Root RootOf(TPlacementRoot root) {
    return root == prLocalMachine ? reg::Root::LocalMachine : reg::Root::CurrentUser;
}

}  // namespace

std::string TNamedValue::AsText() const {
    if (const auto* n = std::get_if<std::int32_t>(&Value)) return std::to_string(*n);
    return std::get<std::string>(Value);
}

// An entry set as a number holds text once Restore has found a stored value for it, so both forms
// must be handled: a port entered as 119 may come back as the text "8119". Text that is no integer
// gives no value.
std::optional<std::int32_t> TNamedValue::AsInteger() const {
    if (const auto* n = std::get_if<std::int32_t>(&Value)) return *n;
    return ParseInt32(std::get<std::string>(Value));
}

namespace {

constexpr const char* kUnreadable = "The settings store cannot be read: ";

}  // namespace

std::unique_ptr<reg::Key> OpenStoredKey(reg::Root root, const std::string& path) {
    int err = 0;
    std::unique_ptr<reg::Key> key = reg::Open(root, path, false, err);
    if (!key && err != reg::kNotFound)
        throw EStorageError(kUnreadable + reg::Location(root, path) + ": " + reg::ErrorText(err));
    return key;
}

std::optional<std::string> ReadStoredText(const reg::Key* key, const std::string& name) {
    if (!key) return std::nullopt;
    reg::Value value;
    const int err = key->Read(name, value);
    if (err == reg::kNotFound) return std::nullopt;
    if (err != reg::kOk) throw EStorageError(kUnreadable + key->DescribeFailure(err));
    if (!value.IsText()) throw EStorageError("Invalid data type for '" + name + "'");
    return value.data;
}

std::optional<std::string> TStorageAccess::ReadString(const std::string& name) {
    return ReadStoredText(key_, name);
}

void TStorageAccess::WriteString(const std::string& name, const std::string& value) {
    // Save does not check whether its key was opened; a null key surfaces here, on its first
    // write.
    if (!key_) throw EStorageError("Failed to create key " + section_);
    if (key_->Write(name, reg::Value::Text(value)) != reg::kOk)
        throw EStorageError("Failed to set data for '" + name + "'");
}

namespace {

void SetNamed(std::vector<TNamedValue>& values, const std::string& name,
              std::variant<std::int32_t, std::string> value) {
    auto it =
        std::find_if(values.begin(), values.end(), [&](const TNamedValue& v) { return v.Name == name; });
    if (it == values.end())
        values.push_back({name, std::move(value)});
    else
        it->Value = std::move(value);
}

}  // namespace

void TFormStorage::SetNamedValue(const std::string& name, std::int32_t value) {
    SetNamed(NamedValues, name, value);
}

void TFormStorage::SetNamedValue(const std::string& name, const std::string& value) {
    SetNamed(NamedValues, name, value);
}

// The pointer leads into the vector: entering a new name may move the elements and leave it
// dangling.
const TNamedValue* TFormStorage::FindNamedValue(const std::string& name) const {
    auto it = std::find_if(NamedValues.begin(), NamedValues.end(),
                           [&](const TNamedValue& v) { return v.Name == name; });
    return it == NamedValues.end() ? nullptr : &*it;
}

std::string TFormStorage::KeyPath() const {
    std::string path = IniFileName;
    if (!IniSection.empty()) {
        // "A" with section "B" gives "A\B", and "A\" gives the same, without a doubled backslash.
        if (!path.empty() && path.back() != '\\') path += '\\';
        path += IniSection;
    }
    return path;
}

void TFormStorage::Restore() {
    // A missing key counts as a key without values.
    std::unique_ptr<reg::Key> key = OpenStoredKey(RootOf(RegistryRoot), KeyPath());
    TStorageAccess access(key.get(), IniSection);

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
    // Runs before anything is written, so that the handler can bring the named values up to date.
    if (OnSavePlacement) OnSavePlacement();
    int err = 0;
    std::unique_ptr<reg::Key> key = reg::Open(RootOf(RegistryRoot), KeyPath(), true, err);
    TStorageAccess access(key.get(), IniSection);

    access.WriteString(kFormVersion, "0");
    // The writes are separate: when one throws, those before it stay in the registry.
    for (const auto& value : NamedValues) access.WriteString(value.Name, value.AsText());
    if (SavePosition) SavePosition(access);
}

// ---- Window position ----------------------------------------------------

namespace {

// A 1920 by 1080 screen gives "(1920x1080)". Two 32-bit numbers need at most 22 characters, so the
// buffer suffices.
std::string ScreenSuffix(TPlacementWindow& window) {
    char text[32];
    std::snprintf(text, sizeof text, "(%dx%d)", static_cast<int>(window.ScreenWidth()),
                  static_cast<int>(window.ScreenHeight()));
    return text;
}

std::string FourNumbers(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    char text[64];
    std::snprintf(text, sizeof text, "%d,%d,%d,%d", static_cast<int>(a), static_cast<int>(b),
                  static_cast<int>(c), static_cast<int>(d));
    return text;
}

// The words of a text split at blanks and commas.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == ',') {
            // Empty words are dropped, so later numbers move up: "10,,20,30" yields three words,
            // and the fourth position gets its fallback.
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// Word i (from 0) as an integer, or `fallback` when missing or no integer.
std::int32_t WordOr(const std::vector<std::string>& words, std::size_t i, std::int32_t fallback) {
    if (i >= words.size()) return fallback;
    return ParseInt32(words[i]).value_or(fallback);
}

// The value with the screen-size suffix, else (absent or empty) the plain
// one; empty when neither holds a text.
std::string ReadSuffixedOrPlain(TStorageAccess& access, const std::string& name, const std::string& suffix) {
    std::optional<std::string> text = access.ReadString(name + suffix);
    if (!text || text->empty()) text = access.ReadString(name);
    return text ? *text : std::string();
}

}  // namespace

void SaveWindowPosition(TStorageAccess& access, TPlacementWindow& window) {
    const TWindowPlacement p = window.GetPlacement();
    // A minimized main window overrides the command reported in the placement.
    const std::int32_t showCmd = window.MinimizedMainWindow() ? kShowMinimized : p.ShowCmd;
    const std::string suffix = ScreenSuffix(window);
    const std::string minMax = FourNumbers(p.MinX, p.MinY, p.MaxX, p.MaxY);
    const std::string norm = FourNumbers(p.Left, p.Top, p.Right, p.Bottom);
    access.WriteString("Flags", std::to_string(p.Flags));
    access.WriteString("ShowCmd", std::to_string(showCmd));
    access.WriteString("PixelsPerInch", std::to_string(window.PixelsPerInch()));
    // Each position is stored twice: under the screen size, so that every resolution keeps its
    // own, and under the plain name, which holds the latest and serves sizes not seen before.
    access.WriteString("MinMaxPos" + suffix, minMax);
    access.WriteString("MinMaxPos", minMax);
    access.WriteString("NormPos" + suffix, norm);
    access.WriteString("NormPos", norm);
    access.WriteString("Visible", "0");
}

void RestoreWindowPosition(TStorageAccess& access, TPlacementWindow& window) {
    TWindowPlacement p = window.GetPlacement();
    // Keeps a window that is hidden now from being given a show command by the restored placement.
    if (!window.Visible()) p.ShowCmd = kShowHidden;

    if (std::optional<std::string> flags = access.ReadString("Flags")) {
        if (std::optional<std::int32_t> n = ParseInt32(*flags)) p.Flags = *n;
    }

    const std::string suffix = ScreenSuffix(window);
    const std::string minMax = ReadSuffixedOrPlain(access, "MinMaxPos", suffix);
    if (!minMax.empty()) {
        const std::vector<std::string> w = Words(minMax);
        p.MinX = WordOr(w, 0, 0);
        p.MinY = WordOr(w, 1, 0);
        p.MaxX = WordOr(w, 2, 0);
        p.MaxY = WordOr(w, 3, 0);
    }

    std::int32_t left = 0, top = 0, width = 0, height = 0;
    window.Bounds(left, top, width, height);
    const std::string norm = ReadSuffixedOrPlain(access, "NormPos", suffix);
    if (!norm.empty()) {
        const std::vector<std::string> w = Words(norm);
        // Edges that are missing or unreadable come from the present bounds: with left 100 and
        // width 400, the right edge falls back to 500.
        p.Left = WordOr(w, 0, left);
        p.Top = WordOr(w, 1, top);
        p.Right = WordOr(w, 2, left + width);
        p.Bottom = WordOr(w, 3, top + height);
    }

    const std::int32_t screenPpi = window.PixelsPerInch();
    std::int32_t storedPpi = screenPpi;
    if (std::optional<std::string> ppi = access.ReadString("PixelsPerInch"))
        storedPpi = ParseInt32(*ppi).value_or(screenPpi);
    // Positions are in pixels, so one saved at 96 pixels per inch is not applied on a screen with
    // 144. A missing or unreadable density counts as the screen's own. Up to this point just the
    // local copy has changed, so returning leaves the window as it was.
    if ((minMax.empty() && norm.empty()) || storedPpi != screenPpi) return;

    // A window of fixed size is moved but not resized: with a stored left of 200 and a present
    // width of 400, right becomes 600 whatever was stored.
    if (!window.Sizeable()) {
        p.Right = p.Left + width;
        p.Bottom = p.Top + height;
    }
    // A placement without positive width is dropped: "300,100,300,400" leaves a sizeable window
    // alone.
    if (p.Left < p.Right) {
        window.StopCentering();
        window.SetPlacement(p);
    }
}

// Both hooks hold the window by reference, so it must outlive every later Restore and Save of this
// storage. Hooks set earlier are replaced.
void BindWindowPosition(TFormStorage& storage, TPlacementWindow& window) {
    storage.RestorePosition = [&window](TStorageAccess& access) { RestoreWindowPosition(access, window); };
    storage.SavePosition = [&window](TStorageAccess& access) { SaveWindowPosition(access, window); };
}
