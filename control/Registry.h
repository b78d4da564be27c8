// The small registry interface under the settings store. One backend per
// platform implements it: the Windows registry itself
// (control/windows/registry_windows.cpp), and on POSIX a file-backed stand-in with
// the same keys, value names, value types and error behaviour
// (control/posix/registry_posix.cpp).
//
// Names and texts are UTF-8. Error numbers are Windows system error numbers
// on every platform, so callers can tell "not there" from "not allowed".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace reg {

enum class Root { CurrentUser, LocalMachine };

// Value types, numbered as in the Windows registry.
enum : std::uint32_t {
    kNone = 0,
    kSz = 1,
    kExpandSz = 2,
    kBinary = 3,
    kDword = 4,
    kMultiSz = 7,
    kQword = 11,
};

// Error numbers used by callers.
enum : int {
    kOk = 0,
    kNotFound = 2,       // ERROR_FILE_NOT_FOUND: no such key or value
    kAccessDenied = 5,   // ERROR_ACCESS_DENIED
    kInvalidData = 13,   // ERROR_INVALID_DATA: POSIX, a value the configuration file cannot hold
    kInvalidName = 123,  // ERROR_INVALID_NAME
    kDiskFull = 112,     // ERROR_DISK_FULL
    kValueExists = 183,  // ERROR_ALREADY_EXISTS
    kCorrupt = 1009,     // ERROR_BADDB: the stored data cannot be read
    kIoFailed = 1016,    // ERROR_REGISTRY_IO_FAILED
    kLinkRefused =
        1921,  // ERROR_CANT_RESOLVE_FILENAME: POSIX, a key folder or values file is a symbolic link
};

// A stored value. For kSz and kExpandSz `data` is the text without its
// terminating NUL; for every other type it is the raw bytes (kDword: four
// bytes, least significant first).
struct Value {
    std::uint32_t type = kNone;
    std::string data;

    static Value Text(std::string text) { return {kSz, std::move(text)}; }
    static Value Dword(std::uint32_t n);
    bool IsText() const { return type == kSz || type == kExpandSz; }
    // The number of a kDword value (0 for other types).
    std::uint32_t AsDword() const;
};

struct NamedValue {
    std::string name;  // empty: the key's default value
    Value value;
};

// An open key. Obtained from Open; closed when destroyed.
class Key {
public:
    struct Impl;
    explicit Key(std::unique_ptr<Impl> impl);
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // kOk, kNotFound when the value does not exist, or another error.
    int Read(const std::string& name, Value& out) const;
    // Needs a key opened for writing.
    int Write(const std::string& name, const Value& value);
    int DeleteValue(const std::string& name);
    // Values and the names of the direct subkeys, in the store's order.
    int List(std::vector<NamedValue>& values, std::vector<std::string>& subkeys) const;
    // A text for the failure `err` of the last call on this key, naming
    // where the key is kept (its registry path; on POSIX its values file)
    // and what failed there (on POSIX for kCorrupt the line that is no
    // value, with its number).
    std::string DescribeFailure(int err) const;

private:
    std::unique_ptr<Impl> impl_;
};

// Opens root\path (components separated by backslashes). Without `write`
// the key is opened for reading only and must exist; with it, the key and
// every missing key above it are created. Null on failure, with err set.
std::unique_ptr<Key> Open(Root root, const std::string& path, bool write, int& err);

// Deletes root\path with all its subkeys and values.
int DeleteTree(Root root, const std::string& path);

// Where root\path is kept, for messages: its registry path on Windows, its
// folder on POSIX.
std::string Location(Root root, const std::string& path);

// The text form of a root: "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
const char* RootName(Root root);

// A short text for an error number.
std::string ErrorText(int err);

}  // namespace reg
