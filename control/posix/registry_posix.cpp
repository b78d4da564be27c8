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
//
// One key is kept elsewhere: the program's settings key is the
// configuration file (control/ConfigurationFile.h, in the form of
// control/ConfigText.h), so that the proxy, tarnwick-reg and an
// administrator's editor act on one store. It holds text values only (a
// value of another type is refused with kInvalidData), and no subkeys;
// the file is replaced as a whole, as a values file is, and keeps every
// comment and line it does not change. Deleting the key, or a key above
// it, removes the settings from the file and keeps its comments.
//
// Below the root folder no symbolic link is ever followed: a key is reached
// by opening one folder at a time relative to the one above it, each
// without following a link, and the values file is read, replaced and
// removed relative to its folder's descriptor. A key folder or values file
// that is a link is refused (kLinkRefused), so that whoever may write in
// the store cannot make a program that changes it, run with more rights,
// write, read or delete anything outside.
#include "control/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/AsciiText.h"
#include "base/OneLine.h"
#include "control/ConfigText.h"
#include "control/ConfigurationFile.h"
#include "control/posix/EarlierStore.h"

namespace reg {
namespace {

constexpr const char* kDefaultRoot = "/var/lib/tarnwick/registry";
constexpr const char* kValuesFile = ".values";

int MapErrno(int e) {
    switch (e) {
        case 0: return kOk;
        case ENOENT:
        case ENOTDIR: return kNotFound;
        case EACCES:
        case EPERM:
        case EROFS: return kAccessDenied;
        case ENOSPC:
        case EDQUOT: return kDiskFull;
        case ENAMETOOLONG: return kInvalidName;
        case ELOOP: return kLinkRefused;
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

// A folder descriptor, closed when destroyed.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(-1); }
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    int get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The entry `name` of the folder `dir` as a folder of its own. A symbolic
// link is never followed: it gives kLinkRefused, whatever it points at.
int OpenFolderAt(int dir, const std::string& name, Fd& out) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        out.Reset(fd);
        return kOk;
    }
    const int e = errno;
    struct stat st;
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return kLinkRefused;
    return MapErrno(e);
}

// The kind of the entry `name` of `dir`, without following a link: 'd' for
// a folder, 'l' for a symbolic link, 'f' for anything else, 0 when absent.
char EntryKind(int dir, const char* name) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
}

// The names of the entries of `dir` but "." and "..", read from its start
// through a copy of the descriptor (the folder stays open); kOk or the
// failure.
int EntryNames(int dir, std::vector<std::string>& names) {
    names.clear();
    const int copy = ::dup(dir);
    if (copy < 0) return MapErrno(errno);
    DIR* d = ::fdopendir(copy);
    if (!d) {
        const int e = errno;
        ::close(copy);
        return MapErrno(e);
    }
    ::rewinddir(d);
    while (dirent* ent = ::readdir(d)) {
        const std::string name = ent->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return kOk;
}

// The existing entry of `dir` whose name equals `name` without regard to
// letter case and that is a folder or a symbolic link; empty when there is
// none.
std::string FindEntry(int dir, const std::string& name) {
    const char kind = EntryKind(dir, name.c_str());
    if (kind == 'd' || kind == 'l') return name;
    std::vector<std::string> names;
    if (EntryNames(dir, names) != kOk) return {};
    for (const std::string& entry : names) {
        if (entry[0] == '.' || !ascii::EqualsIgnoringCase(entry, name)) continue;
        const char k = EntryKind(dir, entry.c_str());
        if (k == 'd' || k == 'l') return entry;
    }
    return {};
}

// The root folder, created with its parents when asked. Links above and at
// the root are the system's business and are followed.
int OpenRoot(bool create, Fd& out) {
    const std::string dir = RootFolder();
    if (create) {
        std::size_t pos = 0;
        while (pos != std::string::npos) {
            pos = dir.find('/', pos + 1);
            const std::string sofar = dir.substr(0, pos);
            struct stat st;
            if (sofar.empty() || (::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
            if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return MapErrno(errno);
        }
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return MapErrno(errno);
    out.Reset(fd);
    return kOk;
}

// Walks from the root folder down `chain`, one component at a time, each
// opened relative to the one above it and never through a symbolic link;
// creates missing folders when asked. `where` gets the path walked.
int Walk(const std::vector<std::string>& chain, bool create, Fd& out, std::string& where) {
    Fd dir;
    if (int err = OpenRoot(create, dir)) return err;
    where = RootFolder();
    for (const auto& part : chain) {
        std::string entry = FindEntry(dir.get(), part);
        if (entry.empty()) {
            if (!create) return kNotFound;
            if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return MapErrno(errno);
            entry = part;
        }
        where += "/" + entry;
        Fd next;
        if (int err = OpenFolderAt(dir.get(), entry, next)) return err;
        dir = std::move(next);
    }
    out = std::move(dir);
    return kOk;
}

// Resolves root\path to its folder, creating missing folders when asked.
int Resolve(Root root, const std::string& path, bool create, Fd& out, std::string& where) {
    std::vector<std::string> parts;
    if (!SplitPath(path, parts)) return kInvalidName;
    std::vector<std::string> chain{RootName(root)};
    chain.insert(chain.end(), parts.begin(), parts.end());
    return Walk(chain, create, out, where);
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
        } else if (e == 'x' && pos + 1 < line.size() && ascii::HexDigitValue(line[pos]) >= 0 &&
                   ascii::HexDigitValue(line[pos + 1]) >= 0) {
            out +=
                static_cast<char>(ascii::HexDigitValue(line[pos]) * 16 + ascii::HexDigitValue(line[pos + 1]));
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
            int d = ascii::HexDigitValue(c);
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
            int d = ascii::HexDigitValue(rest[i]);
            if (d < 0) return false;
            type = type * 16 + static_cast<std::uint32_t>(d);
        }
        v.value.type = type;
        std::string bytes = rest.substr(close + 2);
        for (std::size_t i = 0; i < bytes.size();) {
            if (i + 1 >= bytes.size()) return false;
            int hi = ascii::HexDigitValue(bytes[i]), lo = ascii::HexDigitValue(bytes[i + 1]);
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

// The text of a line as a message may show it: printable ASCII, at most 40
// bytes.
std::string Shown(const std::string& line) { return one_line::Excerpt(line, 40, true); }

// Reads the values file of the folder `dir`; a missing file is a key
// without values. A line that is no value gives kCorrupt and, in
// `failure`, the line's number and text.
int LoadValues(int dir, std::vector<NamedValue>& values, std::string& failure) {
    values.clear();
    failure.clear();
    const int fd = ::openat(dir, kValuesFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT) return kOk;
        if (e == ELOOP) return kLinkRefused;
        return MapErrno(e);
    }
    std::FILE* f = ::fdopen(fd, "r");
    if (!f) {
        ::close(fd);
        return kIoFailed;
    }
    std::string line;
    int result = kOk;
    int number = 0;
    for (int c; (c = std::fgetc(f)) != EOF || !line.empty();) {
        if (c != '\n' && c != EOF) {
            line += static_cast<char>(c);
            continue;
        }
        ++number;
        if (!line.empty() && line[0] != ';') {
            NamedValue v;
            if (!ParseValue(line, v)) {
                result = kCorrupt;
                failure = "line " + std::to_string(number) + " is no value: " + Shown(line);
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
// Everything happens relative to the folder's descriptor, and the new file
// is created exclusively: no link can redirect the write.
std::atomic<unsigned> tmpCounter{0};

int ReplaceFile(int dir, const std::string& file, const std::string& text, mode_t mode) {
    std::string tmp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".%ld.%u.%u", static_cast<long>(::getpid()),
                      static_cast<unsigned>(tmpCounter++), attempt);
        tmp = (file[0] == '.' ? file : "." + file) + name;
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) return MapErrno(errno);
    }
    int err = 0;
    if (::fchmod(fd, mode) != 0 || !WriteAll(fd, text) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::renameat(dir, tmp.c_str(), dir, file.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return MapErrno(err);
    }
    ::fsync(dir);
    return kOk;
}

int StoreValues(int dir, const std::vector<NamedValue>& values) {
    std::string text = "; Tarnwick registry key. Edit with tarnwick-reg.\n";
    for (const auto& v : values) text += FormatValue(v) + "\n";
    return ReplaceFile(dir, kValuesFile, text, 0644);
}

// An advisory lock on a key's folder, held while its values are read or
// read, changed and written back. Released when the folder's descriptor
// is closed or here.
class FolderLock {
public:
    FolderLock(int dir, bool exclusive) : fd_(dir) {
        while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() { ::flock(fd_, LOCK_UN); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

std::vector<NamedValue>::iterator FindValue(std::vector<NamedValue>& values, const std::string& name) {
    // Value names, like key names, are matched without regard to letter case.
    return std::find_if(values.begin(), values.end(),
                        [&](const NamedValue& v) { return ascii::EqualsIgnoringCase(v.name, name); });
}

}  // namespace

struct Key::Impl {
    Fd dir;             // the key's folder, opened without following a link
    std::string where;  // its path, for messages
    bool writable = false;
    mutable std::string failure;  // more about the last failure, if known
    // The configuration file's name in `dir` when the key is kept there
    // (`where` is then the file's path); empty for a key of the store.
    std::string file;
};

namespace {

// Whether root\parts is the key the configuration file holds or, with
// `orAbove`, a key above it.
bool IsConfigurationKey(Root root, const std::vector<std::string>& parts, bool orAbove) {
    if (root != Root::LocalMachine) return false;
    std::vector<std::string> own;
    SplitPath(ConfigurationKeyPath(), own);
    if (parts.size() > own.size() || (!orAbove && parts.size() != own.size())) return false;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (!ascii::EqualsIgnoringCase(parts[i], own[i])) return false;
    return true;
}

// The configuration file's folder (created with its parents when asked)
// and the file's name in it.
int OpenConfigurationFolder(bool create, Fd& out, std::string& name, std::string& path) {
    path = ConfigurationFile();
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return kInvalidName;
    if (create) {
        std::size_t pos = 0;
        while (pos != std::string::npos) {
            pos = folder.find('/', pos + 1);
            const std::string sofar = folder.substr(0, pos);
            struct stat st;
            if (sofar.empty() || (::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
            if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return MapErrno(errno);
        }
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return MapErrno(errno);
    out.Reset(fd);
    return kOk;
}

// The configuration file's text (empty when it does not exist), never
// through a link, and its permissions for the file that replaces it.
int LoadConfiguration(const Key::Impl& key, std::string& text, TConfigText& config, mode_t& mode) {
    text.clear();
    config = TConfigText{};
    mode = 0644;
    const int fd = ::openat(key.dir.get(), key.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT) return kOk;
        if (e == ELOOP) return kLinkRefused;
        return MapErrno(e);
    }
    struct stat st;
    if (::fstat(fd, &st) == 0) mode = st.st_mode & 07777;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return MapErrno(e);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    config = ParseConfigText(text);
    if (config.BadLine != 0) {
        key.failure = config.Problem;
        return kCorrupt;
    }
    return kOk;
}

// Sets (or with no value removes) one value of the configuration file.
int ChangeConfiguration(const Key::Impl& key, const std::string& name,
                        const std::optional<std::string>& value, bool mustExist) {
    FolderLock lock(key.dir.get(), true);
    std::string text;
    TConfigText config;
    mode_t mode = 0644;
    if (int err = LoadConfiguration(key, text, config, mode)) return err;
    if (mustExist && !FindConfigEntry(config, name)) return kNotFound;
    const std::optional<std::string> changed = WithConfigValue(text, name, value);
    if (!changed) return kInvalidData;
    if (*changed == text) return kOk;
    return ReplaceFile(key.dir.get(), key.file, *changed, mode);
}

// Removes every setting from the configuration file; its comments stay.
int ClearConfiguration() {
    Key::Impl key;
    std::string path;
    if (int err = OpenConfigurationFolder(false, key.dir, key.file, path))
        return err == kNotFound ? kOk : err;
    FolderLock lock(key.dir.get(), true);
    std::string text;
    TConfigText config;
    mode_t mode = 0644;
    if (int err = LoadConfiguration(key, text, config, mode)) return err;
    if (config.Entries.empty()) return kOk;
    std::string cleared = text;
    for (const TConfigEntry& entry : config.Entries)
        cleared = *WithConfigValue(cleared, entry.Name, std::nullopt);
    return ReplaceFile(key.dir.get(), key.file, cleared, mode);
}

bool IsConfigName(const std::string& name) { return ParseConfigText(name + " = x").Entries.size() == 1; }

}  // namespace

Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::~Key() = default;

int Key::Read(const std::string& name, Value& out) const {
    FolderLock lock(impl_->dir.get(), false);
    if (!impl_->file.empty()) {
        std::string text;
        TConfigText config;
        mode_t mode = 0;
        if (int err = LoadConfiguration(*impl_, text, config, mode)) return err;
        const TConfigEntry* entry = FindConfigEntry(config, name);
        if (!entry) return kNotFound;
        out = Value::Text(entry->Value);
        return kOk;
    }
    std::vector<NamedValue> values;
    if (int err = LoadValues(impl_->dir.get(), values, impl_->failure)) return err;
    auto it = FindValue(values, name);
    if (it == values.end()) return kNotFound;
    out = it->value;
    return kOk;
}

int Key::Write(const std::string& name, const Value& value) {
    if (!impl_->writable) return kAccessDenied;
    if (!impl_->file.empty()) {
        if (!IsConfigName(name)) return kInvalidName;
        if (!value.IsText()) return kInvalidData;
        return ChangeConfiguration(*impl_, name, value.data, false);
    }
    FolderLock lock(impl_->dir.get(), true);
    std::vector<NamedValue> values;
    if (int err = LoadValues(impl_->dir.get(), values, impl_->failure)) return err;
    auto it = FindValue(values, name);
    if (it == values.end())
        values.push_back({name, value});
    else
        it->value = value;
    return StoreValues(impl_->dir.get(), values);
}

int Key::DeleteValue(const std::string& name) {
    if (!impl_->writable) return kAccessDenied;
    if (!impl_->file.empty()) return ChangeConfiguration(*impl_, name, std::nullopt, true);
    FolderLock lock(impl_->dir.get(), true);
    std::vector<NamedValue> values;
    if (int err = LoadValues(impl_->dir.get(), values, impl_->failure)) return err;
    auto it = FindValue(values, name);
    if (it == values.end()) return kNotFound;
    values.erase(it);
    return StoreValues(impl_->dir.get(), values);
}

int Key::List(std::vector<NamedValue>& values, std::vector<std::string>& subkeys) const {
    if (!impl_->file.empty()) {
        FolderLock lock(impl_->dir.get(), false);
        values.clear();
        subkeys.clear();
        std::string text;
        TConfigText config;
        mode_t mode = 0;
        if (int err = LoadConfiguration(*impl_, text, config, mode)) return err;
        for (const TConfigEntry& entry : config.Entries)
            values.push_back({entry.Name, Value::Text(entry.Value)});
        return kOk;
    }
    {
        FolderLock lock(impl_->dir.get(), false);
        if (int err = LoadValues(impl_->dir.get(), values, impl_->failure)) return err;
    }
    subkeys.clear();
    std::vector<std::string> names;
    if (int err = EntryNames(impl_->dir.get(), names)) return err;
    for (std::string& name : names)
        if (name[0] != '.' && EntryKind(impl_->dir.get(), name.c_str()) == 'd')
            subkeys.push_back(std::move(name));
    std::sort(subkeys.begin(), subkeys.end(), [](const std::string& a, const std::string& b) {
        return ascii::CompareIgnoringCase(a, b) < 0;
    });
    return kOk;
}

std::string Key::DescribeFailure(int err) const {
    std::string text = impl_->where + (impl_->file.empty() ? std::string("/") + kValuesFile : "") + ": ";
    if (err == kCorrupt && !impl_->failure.empty()) return text + impl_->failure;
    return text + ErrorText(err);
}

std::unique_ptr<Key> Open(Root root, const std::string& path, bool write, int& err) {
    auto impl = std::make_unique<Key::Impl>();
    std::vector<std::string> parts;
    if (SplitPath(path, parts) && IsConfigurationKey(root, parts, false)) {
        err = OpenConfigurationFolder(write, impl->dir, impl->file, impl->where);
        if (err != kOk) return nullptr;
        if (!write) {
            // The key exists when its file does.
            struct stat st;
            if (::fstatat(impl->dir.get(), impl->file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                err = MapErrno(errno);
                return nullptr;
            }
        } else if (::faccessat(impl->dir.get(), ".", W_OK, 0) != 0) {
            err = MapErrno(errno);
            return nullptr;
        }
        impl->writable = write;
        return std::make_unique<Key>(std::move(impl));
    }
    err = Resolve(root, path, write, impl->dir, impl->where);
    if (err != kOk) return nullptr;
    if (write && ::faccessat(impl->dir.get(), ".", W_OK, 0) != 0) {
        err = MapErrno(errno);
        return nullptr;
    }
    impl->writable = write;
    return std::make_unique<Key>(std::move(impl));
}

std::string Location(Root root, const std::string& path) {
    std::vector<std::string> parts;
    SplitPath(path, parts);
    if (IsConfigurationKey(root, parts, false)) return ConfigurationFile();
    std::string where = RootFolder() + "/" + RootName(root);
    for (const auto& part : parts) where += "/" + part;
    return where;
}

namespace {

// Empties the folder `dir` and its subfolders; symbolic links in it are
// refused, neither followed nor removed.
int EmptyFolder(int dir) {
    std::vector<std::string> names;
    if (int err = EntryNames(dir, names)) return err;
    int result = kOk;
    for (const std::string& name : names) {
        int err = kOk;
        switch (EntryKind(dir, name.c_str())) {
            case 'd': {
                Fd sub;
                err = OpenFolderAt(dir, name, sub);
                if (err == kOk) err = EmptyFolder(sub.get());
                if (err == kOk && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) err = MapErrno(errno);
                break;
            }
            case 'l': err = kLinkRefused; break;
            case 'f':
                if (::unlinkat(dir, name.c_str(), 0) != 0) err = MapErrno(errno);
                break;
            default: break;  // gone meanwhile
        }
        if (err != kOk && result == kOk) result = err;
    }
    return result;
}

}  // namespace

int DeleteTree(Root root, const std::string& path) {
    std::vector<std::string> parts;
    if (!SplitPath(path, parts)) return kInvalidName;
    if (parts.empty()) return kAccessDenied;  // a root key cannot be deleted
    bool cleared = false;
    if (IsConfigurationKey(root, parts, true)) {
        if (int err = ClearConfiguration()) return err;
        if (IsConfigurationKey(root, parts, false)) return kOk;
        cleared = true;
    }
    std::vector<std::string> chain{RootName(root)};
    chain.insert(chain.end(), parts.begin(), parts.end() - 1);
    Fd parent;
    std::string where;
    if (int err = Walk(chain, false, parent, where)) return cleared && err == kNotFound ? kOk : err;
    const std::string name = FindEntry(parent.get(), parts.back());
    if (name.empty()) return cleared ? kOk : kNotFound;
    Fd dir;
    if (int err = OpenFolderAt(parent.get(), name, dir)) return err;
    if (int err = EmptyFolder(dir.get())) return err;
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return MapErrno(errno);
    return kOk;
}

}  // namespace reg

int CarryEarlierSettings(std::string& report) {
    using namespace reg;
    report.clear();
    std::vector<std::string> parts;
    SplitPath(ConfigurationKeyPath(), parts);
    std::vector<std::string> chain{RootName(Root::LocalMachine)};
    chain.insert(chain.end(), parts.begin(), parts.end());
    Fd folder;
    std::string where;
    int err = Walk(chain, false, folder, where);
    if (err == kNotFound) return kOk;
    if (err != kOk) {
        report = where + ": " + ErrorText(err);
        return err;
    }
    std::vector<NamedValue> values;
    std::string failure;
    {
        FolderLock lock(folder.get(), true);
        err = LoadValues(folder.get(), values, failure);
        if (err == kOk && EntryKind(folder.get(), kValuesFile) != 'f') return kOk;  // nothing left to carry
    }
    if (err != kOk) {
        report = where + "/" + kValuesFile + ": " + (failure.empty() ? ErrorText(err) : failure);
        return err;
    }
    int key = 0;
    std::unique_ptr<Key> file = Open(Root::LocalMachine, ConfigurationKeyPath(), true, key);
    if (!file) {
        report = ConfigurationFile() + ": " + ErrorText(key);
        return key;
    }
    for (const NamedValue& v : values) {
        if (!v.value.IsText() || !IsConfigName(v.name) || ascii::EqualsIgnoringCase(v.name, "FormVersion"))
            continue;
        Value present;
        const int found = file->Read(v.name, present);
        if (found == kOk) {
            report += v.name + ": kept as the configuration file sets it\n";
            continue;
        }
        if (found != kNotFound || (err = file->Write(v.name, v.value)) != kOk) {
            report += file->DescribeFailure(found != kNotFound ? found : err) + "\n";
            return found != kNotFound ? found : err;
        }
        report += v.name + ": carried into " + ConfigurationFile() + "\n";
    }
    const std::string carried = std::string(kValuesFile) + ".carried";
    if (::renameat(folder.get(), kValuesFile, folder.get(), carried.c_str()) != 0) {
        err = MapErrno(errno);
        report += where + "/" + kValuesFile + ": " + ErrorText(err) + "\n";
        return err;
    }
    return kOk;
}
