// POSIX backend of the registry interface: a file-backed stand-in.
//
// Layout below the root folder ($TARNWICK_REGISTRY_ROOT, else
// /var/lib/tarnwick/registry):
//
//   <root>/HKEY_LOCAL_MACHINE/Software/Brindlecote/Tarnwick/Settings/.values
//
// Every key is a folder; its values live in the file ".values" inside it,
// one value per line in the text form of Windows registry export files:
//
//   "ListenPort"="8119"
//   "Other"=dword:00001fb7
//   "Raw"=hex(3):01,02,ff
//   @="the default value"
//
// Key names are matched without regard to letter case, as in the registry.
// Names beginning with "." are refused as key names: they are the store's
// own files. A value file is only ever replaced as a whole (a new file is
// written and synced, then renamed over the old one), so a crash or a full
// disk leaves either the old or the new values, never a mixture. Writers of
// one key take an exclusive lock on its folder so that two processes
// changing different values of the key do not lose each other's change.
#include "control/Registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/AsciiText.h"

namespace reg {
namespace {

constexpr const char* kDefaultRoot = "/var/lib/tarnwick/registry";
constexpr const char* kValuesFile = ".values";

int MapErrno(int e) {
    switch (e) {
        case 0: return kOk;
        case ENOENT: case ENOTDIR: return kNotFound;
        case EACCES: case EPERM: case EROFS: return kAccessDenied;
        case ENOSPC: case EDQUOT: return kDiskFull;
        case ENAMETOOLONG: return kInvalidName;
        default: return kIoFailed;
    }
}

std::string RootFolder() {
    const char* env = std::getenv("TARNWICK_REGISTRY_ROOT");
    std::string root = (env && *env) ? env : kDefaultRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// Splits a key path at backslashes (forward slashes count as well); leading
// and trailing separators are ignored. False for an empty or reserved part.
bool SplitPath(const std::string& path, std::vector<std::string>& parts) {
    std::string current;
    std::string p = path;
    std::replace(p.begin(), p.end(), '/', '\\');
    std::size_t b = p.find_first_not_of('\\');
    std::size_t e = p.find_last_not_of('\\');
    if (b == std::string::npos) return true;  // the root itself
    p = p.substr(b, e - b + 1);
    std::size_t start = 0;
    for (;;) {
        std::size_t sep = p.find('\\', start);
        std::string part = p.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        if (part.empty() || part[0] == '.' || part.size() > 255) return false;
        parts.push_back(part);
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    return true;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The existing entry of `dir` whose name equals `name` without regard to
// letter case; empty when there is none.
std::string FindEntry(const std::string& dir, const std::string& name) {
    if (IsDirectory(dir + "/" + name)) return name;
    std::string found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* ent = ::readdir(d)) {
            if (ent->d_name[0] == '.') continue;
            if (ascii::EqualsIgnoringCase(ent->d_name, name) && IsDirectory(dir + "/" + ent->d_name)) {
                found = ent->d_name;
                break;
            }
        }
        ::closedir(d);
    }
    return found;
}

// Resolves root\path to a folder, creating missing folders when asked.
int Resolve(Root root, const std::string& path, bool create, std::string& out) {
    std::vector<std::string> parts;
    if (!SplitPath(path, parts)) return kInvalidName;
    std::string dir = RootFolder();
    std::vector<std::string> chain{RootName(root)};
    chain.insert(chain.end(), parts.begin(), parts.end());
    if (create) {
        // The root folder and its parents.
        std::string sofar;
        std::size_t pos = 0;
        while (pos != std::string::npos) {
            pos = dir.find('/', pos + 1);
            sofar = dir.substr(0, pos);
            if (sofar.empty() || IsDirectory(sofar)) continue;
            if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return MapErrno(errno);
        }
    } else if (!IsDirectory(dir)) {
        return kNotFound;
    }
    for (const auto& part : chain) {
        std::string entry = FindEntry(dir, part);
        if (entry.empty()) {
            if (!create) return kNotFound;
            std::string path = dir;
            path.append("/").append(part);
            if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return MapErrno(errno);
            entry = part;
        }
        dir += "/" + entry;
    }
    out = dir;
    return kOk;
}

// ---- the text form of the values file -------------------------------------

std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted text starting at line[pos] (the opening quote); pos ends
// after the closing quote.
bool Unquote(const std::string& line, std::size_t& pos, std::string& out) {
    if (pos >= line.size() || line[pos] != '"') return false;
    ++pos;
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= line.size()) return false;
        char e = line[pos++];
        if (e == '\\' || e == '"') {
            out += e;
        } else if (e == 'x' && pos + 1 < line.size() && HexDigit(line[pos]) >= 0 && HexDigit(line[pos + 1]) >= 0) {
            out += static_cast<char>(HexDigit(line[pos]) * 16 + HexDigit(line[pos + 1]));
            pos += 2;
        } else {
            return false;
        }
    }
    return false;
}

std::string FormatValue(const NamedValue& v) {
    std::string out = v.name.empty() ? "@" : Quote(v.name);
    out += '=';
    if (v.value.type == kSz) {
        out += Quote(v.value.data);
    } else if (v.value.type == kDword && v.value.data.size() == 4) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(v.value.AsDword()));
        out += buf;
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.value.type));
        out += buf;
        for (std::size_t i = 0; i < v.value.data.size(); ++i) {
            std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", static_cast<unsigned char>(v.value.data[i]));
            out += buf;
        }
    }
    return out;
}

bool ParseValue(const std::string& line, NamedValue& v) {
    std::size_t pos = 0;
    if (line.compare(0, 1, "@") == 0) {
        pos = 1;
    } else if (!Unquote(line, pos, v.name)) {
        return false;
    }
    if (pos >= line.size() || line[pos] != '=') return false;
    ++pos;
    const std::string rest = line.substr(pos);
    if (rest.compare(0, 1, "\"") == 0) {
        std::size_t p = 0;
        v.value.type = kSz;
        return Unquote(rest, p, v.value.data) && p == rest.size();
    }
    if (rest.compare(0, 6, "dword:") == 0) {
        const std::string digits = rest.substr(6);
        if (digits.size() != 8) return false;
        std::uint32_t n = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0) return false;
            n = n * 16 + static_cast<std::uint32_t>(d);
        }
        v.value = Value::Dword(n);
        return true;
    }
    if (rest.compare(0, 4, "hex(") == 0) {
        std::size_t close = rest.find("):", 4);
        if (close == std::string::npos || close == 4) return false;
        std::uint32_t type = 0;
        for (std::size_t i = 4; i < close; ++i) {
            int d = HexDigit(rest[i]);
            if (d < 0) return false;
            type = type * 16 + static_cast<std::uint32_t>(d);
        }
        v.value.type = type;
        std::string bytes = rest.substr(close + 2);
        for (std::size_t i = 0; i < bytes.size();) {
            if (i + 1 >= bytes.size()) return false;
            int hi = HexDigit(bytes[i]), lo = HexDigit(bytes[i + 1]);
            if (hi < 0 || lo < 0) return false;
            v.value.data += static_cast<char>(hi * 16 + lo);
            i += 2;
            if (i < bytes.size()) {
                if (bytes[i] != ',') return false;
                ++i;
            }
        }
        return true;
    }
    return false;
}

int LoadValues(const std::string& dir, std::vector<NamedValue>& values) {
    values.clear();
    std::FILE* f = std::fopen((dir + "/" + kValuesFile).c_str(), "r");
    if (!f) return errno == ENOENT ? kOk : MapErrno(errno);
    std::string line;
    int result = kOk;
    for (int c; (c = std::fgetc(f)) != EOF || !line.empty();) {
        if (c != '\n' && c != EOF) {
            line += static_cast<char>(c);
            continue;
        }
        if (!line.empty() && line[0] != ';') {
            NamedValue v;
            if (!ParseValue(line, v)) {
                result = kCorrupt;
                break;
            }
            values.push_back(std::move(v));
        }
        line.clear();
        if (c == EOF) break;
    }
    if (std::ferror(f)) result = kIoFailed;
    std::fclose(f);
    return result;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the values file: a new file beside it, synced, then renamed
// over it, then the folder synced so that the rename itself is durable.
int StoreValues(const std::string& dir, const std::vector<NamedValue>& values) {
    std::string text = "; Tarnwick registry key. Edit with tarnwick-reg.\n";
    for (const auto& v : values) text += FormatValue(v) + "\n";
    std::string tmp = dir + "/.values.XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return MapErrno(errno);
    int err = 0;
    if (::fchmod(fd, 0644) != 0 || !WriteAll(fd, text) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), (dir + "/" + kValuesFile).c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return MapErrno(err);
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return kOk;
}

// An advisory lock on a key's folder, held while its values are read or
// read, changed and written back.
class FolderLock {
public:
    FolderLock(const std::string& dir, bool exclusive) {
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd_ >= 0)
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

std::vector<NamedValue>::iterator FindValue(std::vector<NamedValue>& values, const std::string& name) {
    // Value names, like key names, are matched without regard to letter case.
    return std::find_if(values.begin(), values.end(), [&](const NamedValue& v) {
        return ascii::EqualsIgnoringCase(v.name, name);
    });
}

}  // namespace

struct Key::Impl {
    std::string dir;
    bool writable = false;
};

Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::~Key() = default;

int Key::Read(const std::string& name, Value& out) const {
    FolderLock lock(impl_->dir, false);
    std::vector<NamedValue> values;
    if (int err = LoadValues(impl_->dir, values)) return err;
    auto it = FindValue(values, name);
    if (it == values.end()) return kNotFound;
    out = it->value;
    return kOk;
}

int Key::Write(const std::string& name, const Value& value) {
    if (!impl_->writable) return kAccessDenied;
    FolderLock lock(impl_->dir, true);
    std::vector<NamedValue> values;
    if (int err = LoadValues(impl_->dir, values)) return err;
    auto it = FindValue(values, name);
    if (it == values.end())
        values.push_back({name, value});
    else
        it->value = value;
    return StoreValues(impl_->dir, values);
}

int Key::DeleteValue(const std::string& name) {
    if (!impl_->writable) return kAccessDenied;
    FolderLock lock(impl_->dir, true);
    std::vector<NamedValue> values;
    if (int err = LoadValues(impl_->dir, values)) return err;
    auto it = FindValue(values, name);
    if (it == values.end()) return kNotFound;
    values.erase(it);
    return StoreValues(impl_->dir, values);
}

int Key::List(std::vector<NamedValue>& values, std::vector<std::string>& subkeys) const {
    {
        FolderLock lock(impl_->dir, false);
        if (int err = LoadValues(impl_->dir, values)) return err;
    }
    subkeys.clear();
    DIR* d = ::opendir(impl_->dir.c_str());
    if (!d) return MapErrno(errno);
    while (dirent* ent = ::readdir(d)) {
        if (ent->d_name[0] == '.') continue;
        if (IsDirectory(impl_->dir + "/" + ent->d_name)) subkeys.emplace_back(ent->d_name);
    }
    ::closedir(d);
    std::sort(subkeys.begin(), subkeys.end(),
              [](const std::string& a, const std::string& b) { return ascii::CompareIgnoringCase(a, b) < 0; });
    return kOk;
}

std::unique_ptr<Key> Open(Root root, const std::string& path, bool write, int& err) {
    auto impl = std::make_unique<Key::Impl>();
    err = Resolve(root, path, write, impl->dir);
    if (err != kOk) return nullptr;
    if (write && ::access(impl->dir.c_str(), W_OK) != 0) {
        err = MapErrno(errno);
        return nullptr;
    }
    impl->writable = write;
    return std::make_unique<Key>(std::move(impl));
}

namespace {

int RemoveTree(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return MapErrno(errno);
    int result = kOk;
    while (dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        std::string full = dir;
        full.append("/").append(name);
        int err = IsDirectory(full) ? RemoveTree(full) : (::unlink(full.c_str()) == 0 ? kOk : MapErrno(errno));
        if (err != kOk && result == kOk) result = err;
    }
    ::closedir(d);
    if (result == kOk && ::rmdir(dir.c_str()) != 0) result = MapErrno(errno);
    return result;
}

}  // namespace

int DeleteTree(Root root, const std::string& path) {
    std::vector<std::string> parts;
    if (!SplitPath(path, parts)) return kInvalidName;
    if (parts.empty()) return kAccessDenied;  // a root key cannot be deleted
    std::string dir;
    if (int err = Resolve(root, path, false, dir)) return err;
    return RemoveTree(dir);
}

}  // namespace reg
