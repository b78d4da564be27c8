// Registry storage of a list of named values and, for a window, of its
// position: one storage is bound to one registry key, IniFileName below
// the root, subkey IniSection. Every value is stored as a registry string.
//
// Restore: open the key read-only (a missing key means every value is
// absent); read "FormVersion" (absent or no integer: 0), and when it is not
// below 0 read each listed named value and the window position, then raise
// OnRestorePlacement. Save: raise OnSavePlacement, create the key when
// missing, write "FormVersion" as "0", each named value as text, and the
// window position.
//
// A value of another type than text fails the restore with
// "Invalid data type for '<name>'"; a key that cannot be created fails the
// save with "Failed to create key <subkey>", a value that cannot be written
// with "Failed to set data for '<name>'". The first error ends the
// operation. A missing key or value is no error, but a store that cannot
// be read (no right to open the key, a values file with a line that is no
// value, a failing disk) fails the restore with "The settings store cannot
// be read: <where>: <what>", naming the key's place (on POSIX its values
// file, and the line) and the system's words: a restore never goes on as if
// nothing were stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Integers.h"
#include "control/Registry.h"
#include "net/IdException.h"

// Failures of a restore or save.
class EStorageError : public EIdException {
public:
    explicit EStorageError(std::string message) : EIdException("EStorageError", std::move(message)) {}
};

enum TPlacementRoot { prCurrentUser, prLocalMachine };

// One entry of the named-value list: an integer or a text. After a restore
// every value that the registry held is a text.
struct TNamedValue {
    std::string Name;
    std::variant<std::int32_t, std::string> Value;

    std::string AsText() const;
    // The value as a 32-bit integer; empty when it is a text that is no
    // integer (optional sign, decimal digits, within the 32-bit range).
    std::optional<std::int32_t> AsInteger() const;
};

// The key root\path opened for reading; null when it does not exist. Any
// other failure raises EStorageError, as above.
std::unique_ptr<reg::Key> OpenStoredKey(reg::Root root, const std::string& path);
// The text of the value `name` of `key` (null: a missing key); empty when
// absent. A value of another type raises "Invalid data type for '<name>'",
// a store that cannot be read the error above.
std::optional<std::string> ReadStoredText(const reg::Key* key, const std::string& name);

// Reads and writes the registry values of one storage during a restore or
// save. Handed to the placement hooks, so that a window storage can store
// its position in the same key without knowing the registry interface.
class TStorageAccess {
public:
    // The text of a value; empty when absent. Fails with
    // "Invalid data type for '<name>'" for a value that is no text.
    std::optional<std::string> ReadString(const std::string& name);
    // Writes a text value; fails as the save does.
    void WriteString(const std::string& name, const std::string& value);

private:
    friend class TFormStorage;
    TStorageAccess(reg::Key* key, std::string section) : key_(key), section_(std::move(section)) {}
    reg::Key* key_;
    std::string section_;
};

class TFormStorage {
public:
    std::string IniFileName;  // the key below the root
    std::string IniSection;   // its subkey
    TPlacementRoot RegistryRoot = prCurrentUser;
    bool UseRegistry = true;
    bool Active = false;  // never restores or saves by itself

    std::vector<TNamedValue> NamedValues;

    // Sets a named value, adding the name to the list when it is missing.
    void SetNamedValue(const std::string& name, std::int32_t value);
    void SetNamedValue(const std::string& name, const std::string& value);
    const TNamedValue* FindNamedValue(const std::string& name) const;

    // Raised at the end of a restore and at the start of a save.
    std::function<void()> OnRestorePlacement;
    std::function<void()> OnSavePlacement;

    // The window position of a window storage, read and written inside the
    // restore and save; unset for a storage of named values only.
    std::function<void(TStorageAccess&)> RestorePosition;
    std::function<void(TStorageAccess&)> SavePosition;

    void Restore();
    void Save();

    // IniFileName\IniSection.
    std::string KeyPath() const;
};

// ---- Window position --------------------------------------------------
//
// A window storage keeps its window's position in the same key as its
// named values. The platform supplies the window through TPlacementWindow
// (on Windows: GetWindowPlacement and SetWindowPlacement of a window
// handle); the text forms, the save order and the restore rules are here.

// A window's placement as the system reports it: flags, show state, the
// minimised and maximised positions and the normal rectangle in screen
// pixels.
struct TWindowPlacement {
    std::int32_t Flags = 0;
    std::int32_t ShowCmd = 0;
    std::int32_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// Show states used by the rules (the Windows SW_ numbers).
inline constexpr std::int32_t kShowHidden = 0;
inline constexpr std::int32_t kShowMinimized = 2;

// What a window storage asks of its window and of the screen.
class TPlacementWindow {
public:
    virtual ~TPlacementWindow() = default;
    virtual TWindowPlacement GetPlacement() = 0;
    virtual void SetPlacement(const TWindowPlacement& placement) = 0;
    virtual bool Visible() = 0;
    // A sizeable frame (ordinary or tool window).
    virtual bool Sizeable() = 0;
    // The window is the application's main window and the application is
    // minimised.
    virtual bool MinimizedMainWindow() = 0;
    // The window's present left, top, width and height.
    virtual void Bounds(std::int32_t& left, std::int32_t& top, std::int32_t& width, std::int32_t& height) = 0;
    // Turns off centring on the screen or desktop, so that the placement
    // set next is where the window appears.
    virtual void StopCentering() = 0;
    virtual std::int32_t ScreenWidth() = 0;
    virtual std::int32_t ScreenHeight() = 0;
    virtual std::int32_t PixelsPerInch() = 0;
};

// Writes "Flags", "ShowCmd", "PixelsPerInch", "MinMaxPos(WxH)",
// "MinMaxPos", "NormPos(WxH)", "NormPos" and "Visible", in this order.
void SaveWindowPosition(TStorageAccess& access, TPlacementWindow& window);
// Applies a stored position: only when "MinMaxPos" or "NormPos" holds a
// text and the stored pixels per inch equal the screen's; a window without
// a sizeable frame keeps its size; the stored show state is not read.
void RestoreWindowPosition(TStorageAccess& access, TPlacementWindow& window);
// Makes `storage` a window storage of `window` (sets its position hooks).
// The window must outlive the storage's restores and saves.
void BindWindowPosition(TFormStorage& storage, TPlacementWindow& window);
