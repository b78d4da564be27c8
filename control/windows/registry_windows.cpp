// Windows backend of the registry interface: the registry itself, through
// the wide-character API. Texts are converted between UTF-8 and UTF-16;
// REG_SZ data is written with its terminating NUL.
//
// Every key is opened in the 32-bit view of the registry, whichever build
// runs: the i686 and x86_64 programs, the service and the tray then share
// one location on every Windows (on a 64-bit system HKLM\Software\Wow6432Node\...),
// the one 32-bit installations have always used.
#include "control/Registry.h"

#include <windows.h>
#include "base/windows/wide.h"

namespace reg {
namespace {

// These are predefined handles, not opened here, so they are never stored in an Impl to be closed.
HKEY RootKey(Root root) { return root == Root::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// Added to every access mask. Without effect on a 32-bit system and on keys
// that the system does not redirect.
constexpr REGSAM kView = KEY_WOW64_32KEY;

// Strips separators at both ends but leaves those inside: "\Software\X\" becomes "Software\X", and
// a path of separators alone becomes empty.
std::string TrimSeparators(const std::string& path) {
    std::size_t b = path.find_first_not_of('\\');
    if (b == std::string::npos) return {};
    std::size_t e = path.find_last_not_of('\\');
    return path.substr(b, e - b + 1);
}

}  // namespace

struct Key::Impl {
    HKEY key = nullptr;
    std::string where;  // root\path, for messages
    ~Impl() {
        if (key) ::RegCloseKey(key);
    }
};

Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Key::~Key() = default;

// Asks for the size first, then for the data. Text comes back as UTF-8 without trailing NULs;
// other types, REG_MULTI_SZ included, keep their raw bytes. On failure the Windows error code is
// returned and out is left unchanged.
int Key::Read(const std::string& name, Value& out) const {
    const std::wstring wname = Widen(name);
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = ::RegQueryValueExW(impl_->key, wname.c_str(), nullptr, &type, nullptr, &size);
    std::string bytes;
    // The value may grow between the two calls; ask again until it fits.
    while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
        bytes.assign(size, '\0');
        DWORD got = size;
        rc = ::RegQueryValueExW(impl_->key, wname.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(bytes.data()), &got);
        if (rc == ERROR_SUCCESS) {
            bytes.resize(got);
            break;
        }
        // After ERROR_MORE_DATA got holds the size now needed: if a value grew from 10 to 24
        // bytes, the next round allocates 24.
        size = got;
    }
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    out.type = type;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // Stored sizes are in bytes, and wchar_t has two on Windows: "abc" with its NUL is 8
        // bytes, 4 characters, and 3 once the NUL is dropped.
        std::size_t chars = bytes.size() / sizeof(wchar_t);
        const auto* text = reinterpret_cast<const wchar_t*>(bytes.data());
        while (chars > 0 && text[chars - 1] == L'\0') --chars;
        out.data = Narrow(text, chars);
    } else {
        out.data = bytes;
    }
    return kOk;
}

// The length passed for text counts the terminating NUL in bytes, so "abc" is written as (3 + 1) *
// 2 = 8. Other data is written byte for byte.
int Key::Write(const std::string& name, const Value& value) {
    const std::wstring wname = Widen(name);
    LONG rc;
    if (value.IsText()) {
        const std::wstring text = Widen(value.data);
        rc = ::RegSetValueExW(impl_->key, wname.c_str(), 0, value.type,
                              reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    } else {
        rc = ::RegSetValueExW(impl_->key, wname.c_str(), 0, value.type,
                              reinterpret_cast<const BYTE*>(value.data.data()),
                              static_cast<DWORD>(value.data.size()));
    }
    return static_cast<int>(rc);
}

int Key::DeleteValue(const std::string& name) {
    return static_cast<int>(::RegDeleteValueW(impl_->key, Widen(name).c_str()));
}

// Enumerates by index until Windows reports no more items, values first and then subkeys. An error
// ends it at once, and the vectors may then hold part of the list.
int Key::List(std::vector<NamedValue>& values, std::vector<std::string>& subkeys) const {
    values.clear();
    subkeys.clear();
    for (DWORD i = 0;; ++i) {
        wchar_t name[16384];
        // len is the buffer size going in and the name's length without its NUL coming out, so it
        // must be set afresh for each item.
        DWORD len = 16384;
        LONG rc = ::RegEnumValueW(impl_->key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
        NamedValue v;
        v.name = Narrow(name, len);
        // The enumeration fetches only the name; Read gets the data, so both ways of reading a
        // value convert text alike.
        if (int err = Read(v.name, v.value)) return err;
        values.push_back(std::move(v));
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD len = 256;
        LONG rc = ::RegEnumKeyExW(impl_->key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
        subkeys.push_back(Narrow(name, len));
    }
    return kOk;
}

std::unique_ptr<Key> Open(Root root, const std::string& path, bool write, int& err) {
    auto impl = std::make_unique<Key::Impl>();
    const std::wstring wpath = Widen(TrimSeparators(path));
    LONG rc;
    if (write) {
        rc = ::RegCreateKeyExW(RootKey(root), wpath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_READ | KEY_WRITE | kView, nullptr, &impl->key, nullptr);
    } else {
        rc = ::RegOpenKeyExW(RootKey(root), wpath.c_str(), 0, KEY_READ | kView, &impl->key);
    }
    err = static_cast<int>(rc);
    if (rc != ERROR_SUCCESS) {
        impl->key = nullptr;
        return nullptr;
    }
    impl->where = Location(root, path);
    return std::make_unique<Key>(std::move(impl));
}

std::string Key::DescribeFailure(int err) const { return impl_->where + ": " + ErrorText(err); }

std::string Location(Root root, const std::string& path) {
    const std::string trimmed = TrimSeparators(path);
    return std::string(RootName(root)) + (trimmed.empty() ? "" : "\\" + trimmed);
}

int DeleteTree(Root root, const std::string& path) {
    const std::string trimmed = TrimSeparators(path);
    if (trimmed.empty()) return kAccessDenied;
    const std::wstring wpath = Widen(trimmed);
    // RegDeleteTree takes no view: the key is opened in ours, emptied of
    // its subkeys and values, then deleted in the same view.
    HKEY key = nullptr;
    LONG rc =
        ::RegOpenKeyExW(RootKey(root), wpath.c_str(), 0,
                        DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | kView, &key);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    rc = ::RegDeleteTreeW(key, nullptr);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    return static_cast<int>(::RegDeleteKeyExW(RootKey(root), wpath.c_str(), kView, 0));
}

}  // namespace reg
