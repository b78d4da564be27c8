// tarnwick-reg: reads, sets and deletes values of the file-backed registry
// that Tarnwick uses on POSIX systems, the way Windows' reg.exe does on the
// registry. The store's root folder is $TARNWICK_REGISTRY_ROOT, else
// /var/lib/tarnwick/registry; its settings key is the configuration file.
// `upgrade` carries an earlier version's settings into that file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/AsciiText.h"
#include "control/Registry.h"
#include "control/posix/EarlierStore.h"

namespace {

// Reads, writes and deletes values and keys of a registry store from one command line and returns
// 0 or 1 as the exit status. main answers a help switch and upgrade itself; otherwise
// ParseArguments fills an Options, ParseKey splits the key into a root and a path, and the
// operation's handler opens that key through reg. Mistakes in the command line's form are
// therefore reported before the store is opened. Data passes through ParseData on its way in and
// DisplayData on its way out.
const char* kUsage =
    "Usage:\n"
    "  tarnwick-reg query  KEY [/v NAME | /ve]\n"
    "  tarnwick-reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
    "  tarnwick-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  tarnwick-reg upgrade\n"
    "\n"
    "KEY    HKLM\\path or HKCU\\path (also HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER;\n"
    "       \"/\" may stand for \"\\\"), for example\n"
    "       HKLM\\Software\\Brindlecote\\Tarnwick\\Settings\n"
    "/v     the value NAME; /ve the key's default value; /va every value\n"
    "/t     REG_SZ (default), REG_EXPAND_SZ, REG_DWORD or REG_BINARY\n"
    "/d     the data: a text, a number for REG_DWORD (decimal or 0x hex),\n"
    "       hex digits for REG_BINARY\n"
    "/f     overwrite or delete without refusing\n"
    "\n"
    "Without /v, add creates the key and delete removes it with its subkeys.\n"
    "The settings key is the configuration file, /etc/tarnwick/tarnwick.conf\n"
    "(tarnwick.conf in $TARNWICK_REGISTRY_ROOT when that names another folder).\n"
    "upgrade carries the settings an earlier version stored into that file,\n"
    "keeping every setting the file already has.\n"
    "The store lives below $TARNWICK_REGISTRY_ROOT, else /var/lib/tarnwick/registry.\n"
    "Exit status: 0 on success, 1 on failure.\n";

// Returns the exit status 1, so a handler can print its message and end in a single return
// statement.
int Fail(const std::string& message) {
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    return 1;
}

// A failure of a key that exists names where it is kept (the values file
// and, for a line that is no value, the line); "not found" stays as reg.exe
// words it.
int FailKey(const reg::Key& key, int err) {
    return Fail(err == reg::kNotFound ? reg::ErrorText(err) : key.DescribeFailure(err));
}

// Serves failures where there is no open Key to describe itself, so the place is worked out from
// root and path. Delete also uses it after DeleteTree, which is called without a Key.
int FailOpen(reg::Root root, const std::string& path, int err) {
    return Fail(err == reg::kNotFound ? reg::ErrorText(err)
                                      : reg::Location(root, path) + ": " + reg::ErrorText(err));
}

// Operations, root names, types and switches are compared through this, so "QUERY hklm\Software"
// is read like "query HKLM\Software".
bool SameText(const std::string& a, const char* b) { return ascii::EqualsIgnoringCase(a, b); }

// Splits the text at its first separator: "hklm/Software/Tarnwick/" gives LocalMachine and
// "Software\Tarnwick". When it returns false, root and path have not been assigned and the caller
// must not use them.
bool ParseKey(const std::string& text, reg::Root& root, std::string& path) {
    std::string s = text;
    for (char& c : s)
        if (c == '/') c = '\\';
    std::size_t sep = s.find('\\');
    // Without a separator sep is npos and substr takes the whole text, so a bare "HKLM" is
    // accepted. Its path is then empty, which Query takes but Add and Delete refuse.
    std::string head = s.substr(0, sep);
    if (SameText(head, "HKLM") || SameText(head, "HKEY_LOCAL_MACHINE"))
        root = reg::Root::LocalMachine;
    else if (SameText(head, "HKCU") || SameText(head, "HKEY_CURRENT_USER"))
        root = reg::Root::CurrentUser;
    else
        return false;
    path = sep == std::string::npos ? std::string() : s.substr(sep + 1);
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return true;
}

// Knows more types than ParseData accepts, so query can name a value that add could not have
// written, such as a REG_MULTI_SZ.
const char* TypeName(std::uint32_t type) {
    switch (type) {
        case reg::kNone: return "REG_NONE";
        case reg::kSz: return "REG_SZ";
        case reg::kExpandSz: return "REG_EXPAND_SZ";
        case reg::kBinary: return "REG_BINARY";
        case reg::kDword: return "REG_DWORD";
        case reg::kMultiSz: return "REG_MULTI_SZ";
        case reg::kQword: return "REG_QWORD";
        default: return "REG_UNKNOWN";
    }
}

std::string DisplayData(const reg::Value& v) {
    if (v.IsText()) return v.data;
    char buf[16];
    // The size is checked as well as the type: a REG_DWORD that does not hold four bytes falls
    // through to the byte dump below. The number 26 prints as 0x1a.
    if (v.type == reg::kDword && v.data.size() == 4) {
        std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v.AsDword()));
        return buf;
    }
    std::string out;
    // The unsigned type matters: as a negative char, the byte AB would widen to a negative int and
    // print as FFFFFFAB.
    for (unsigned char c : v.data) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += buf;
    }
    return out;
}

void PrintValue(const reg::NamedValue& v) {
    std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(), TypeName(v.value.type),
                DisplayData(v.value).c_str());
}

// The backslash is added only when there is a path, so a root prints as its bare name.
std::string FullName(reg::Root root, const std::string& path) {
    return std::string(reg::RootName(root)) + (path.empty() ? "" : "\\" + path);
}

// Builds the value from the texts of /t and /d, setting error when it returns false. A missing /d
// arrives as empty text, which is a valid empty string or REG_BINARY but no number for REG_DWORD.
bool ParseData(const std::string& type, const std::string& data, reg::Value& out, std::string& error) {
    if (type.empty() || SameText(type, "REG_SZ")) {
        out = reg::Value::Text(data);
        return true;
    }
    if (SameText(type, "REG_EXPAND_SZ")) {
        out = {reg::kExpandSz, data};
        return true;
    }
    if (SameText(type, "REG_DWORD")) {
        // "0x" alone is too short to count as hex; it is then read as decimal and refused at the
        // x.
        const bool hex = data.size() > 2 && data[0] == '0' && (data[1] == 'x' || data[1] == 'X');
        const std::string digits = hex ? data.substr(2) : data;
        unsigned long long n = 0;
        // Ten digits are enough for 4294967295, the largest decimal value, and even ten hex digits
        // cannot overflow the 64-bit n. Longer input is refused here, leading zeros included.
        bool ok = !digits.empty() && digits.size() <= 10;
        for (char c : digits) {
            const int value = ascii::HexDigitValue(c);
            // HexDigitValue also accepts A to F, so in decimal a value of 10 or more is turned
            // into -1 and refused.
            const int d = value < (hex ? 16 : 10) ? value : -1;
            if (d < 0) ok = false;
            n = n * (hex ? 16 : 10) + static_cast<unsigned>(d < 0 ? 0 : d);
        }
        // The digit limit alone is not enough: 4294967296 has ten digits but does not fit in 32
        // bits.
        if (!ok || n > 0xFFFFFFFFull) {
            error = "Invalid REG_DWORD data: " + data;
            return false;
        }
        out = reg::Value::Dword(static_cast<std::uint32_t>(n));
        return true;
    }
    if (SameText(type, "REG_BINARY")) {
        if (data.size() % 2 != 0) {
            error = "Invalid REG_BINARY data: " + data;
            return false;
        }
        out = {reg::kBinary, std::string()};
        // Two hex digits per byte, nothing else (no sign, no blank).
        for (std::size_t i = 0; i < data.size(); i += 2) {
            const int high = ascii::HexDigitValue(data[i]), low = ascii::HexDigitValue(data[i + 1]);
            if (high < 0 || low < 0) {
                error = "Invalid REG_BINARY data: " + data;
                return false;
            }
            // For "0aff" the first pair gives 0 * 16 + 10 = 10 and the second 15 * 16 + 15 = 255.
            out.data += static_cast<char>(high * 16 + low);
        }
        return true;
    }
    error = "Unsupported type: " + type;
    return false;
}

// Filled by ParseArguments and only read by the handlers. An empty name stands for the key's
// default value, so hasName is needed to tell /ve from no name at all.
struct Options {
    std::string operation;
    std::string key;
    bool hasName = false;  // /v or /ve
    std::string name;
    bool allValues = false;  // /va
    // Keeps an empty /d apart from a missing one: with /d "" Add writes an empty value, without it
    // Add may only create the key.
    bool hasData = false;
    std::string type;
    std::string data;
    bool force = false;
};

// Takes a leading slash or dash, and name is given without it; main therefore passes "-help" to
// match "--help".
bool IsSwitch(const std::string& arg, const char* name) {
    return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') && SameText(arg.substr(1), name);
}

bool SyntaxError(const std::string& arg, std::string& error) {
    error = "Invalid syntax at " + arg;
    return false;
}

bool ParseArguments(int argc, char** argv, Options& o, std::string& error) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        error = "Too few arguments.";
        return false;
    }
    o.operation = args[0];
    o.key = args[1];
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the following argument whatever it looks like, moving i past it: "/d /f" stores
        // "/f" as the data and does not set force. It fails only when no argument is left.
        auto next = [&](std::string& into) {
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        if (IsSwitch(a, "v")) {
            // hasName is tested first, so a second /v, or a /v after /ve, is refused before it can
            // replace the name.
            if (o.hasName || !next(o.name)) return SyntaxError(a, error);
            o.hasName = true;
        } else if (IsSwitch(a, "ve")) {
            if (o.hasName) return SyntaxError(a, error);
            o.hasName = true;
            o.name.clear();
        } else if (IsSwitch(a, "va")) {
            o.allValues = true;
        } else if (IsSwitch(a, "t")) {
            if (!next(o.type)) return SyntaxError(a, error);
        } else if (IsSwitch(a, "d")) {
            if (!next(o.data)) return SyntaxError(a, error);
            o.hasData = true;
        } else if (IsSwitch(a, "f")) {
            o.force = true;
        } else {
            return SyntaxError(a, error);
        }
    }
    return true;
}

int Query(reg::Root root, const std::string& path, const Options& o) {
    int err = 0;
    auto key = reg::Open(root, path, false, err);
    if (!key) return FailOpen(root, path, err);
    std::vector<reg::NamedValue> values;
    std::vector<std::string> subkeys;
    if (o.hasName) {
        reg::NamedValue v{o.name, {}};
        // The value is read before the heading is printed, so a failure leaves nothing on standard
        // output.
        if (int e = key->Read(o.name, v.value)) return FailKey(*key, e);
        std::printf("\n%s\n", FullName(root, path).c_str());
        PrintValue(v);
        std::printf("\n");
        return 0;
    }
    if (int e = key->List(values, subkeys)) return FailKey(*key, e);
    std::printf("\n%s\n", FullName(root, path).c_str());
    for (const auto& v : values) PrintValue(v);
    std::printf("\n");
    for (const auto& s : subkeys) std::printf("%s\\%s\n", FullName(root, path).c_str(), s.c_str());
    return 0;
}

int Add(reg::Root root, const std::string& path, const Options& o) {
    if (path.empty()) return Fail("A root key cannot be changed; name a key below it.");
    reg::Value value;
    std::string error;
    // The data is parsed before the key is opened with creation, so invalid data does not leave a
    // new, empty key behind.
    if (o.hasName || o.hasData || !o.type.empty()) {
        if (!ParseData(o.type, o.data, value, error)) return Fail(error);
    }
    int err = 0;
    auto key = reg::Open(root, path, true, err);
    if (!key) return FailOpen(root, path, err);
    // With no name, data or type given, opening the key was the whole job. With /d or /t but no /v
    // the name is empty, and the default value is written.
    if (o.hasName || o.hasData || !o.type.empty()) {
        reg::Value old;
        // The old value is read only to learn whether it exists; with /f the read is skipped.
        if (!o.force && key->Read(o.name, old) == reg::kOk)
            return Fail("The value " + (o.name.empty() ? std::string("(Default)") : o.name) +
                        " exists; give /f to overwrite it.");
        if (int e = key->Write(o.name, value)) return FailKey(*key, e);
    }
    std::printf("The operation completed successfully.\n");
    return 0;
}

int Delete(reg::Root root, const std::string& path, const Options& o) {
    if (path.empty()) return Fail("A root key cannot be deleted.");
    if (!o.force) return Fail("Nothing deleted: give /f to delete without asking.");
    // Neither a name nor /va means the key itself, which goes with its subkeys.
    if (!o.hasName && !o.allValues) {
        if (int e = reg::DeleteTree(root, path)) return FailOpen(root, path, e);
        std::printf("The operation completed successfully.\n");
        return 0;
    }
    int err = 0;
    auto key = reg::Open(root, path, true, err);
    if (!key) return FailOpen(root, path, err);
    if (o.allValues) {
        std::vector<reg::NamedValue> values;
        std::vector<std::string> subkeys;
        // The names are collected before the first deletion, so the loop does not depend on a list
        // that is changing. It stops at the first failure, and values deleted by then stay
        // deleted.
        if (int e = key->List(values, subkeys)) return FailKey(*key, e);
        for (const auto& v : values)
            if (int e = key->DeleteValue(v.name)) return FailKey(*key, e);
    } else if (int e = key->DeleteValue(o.name)) {
        return FailKey(*key, e);
    }
    std::printf("The operation completed successfully.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (IsSwitch(argv[1], "?") || IsSwitch(argv[1], "h") || IsSwitch(argv[1], "-help"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Handled before ParseArguments, which would refuse upgrade for having no key.
    if (argc == 2 && SameText(argv[1], "upgrade")) {
        std::string report;
        const int err = CarryEarlierSettings(report);
        // The report is printed either way; the result only decides which stream receives it.
        std::fputs(report.c_str(), err == reg::kOk ? stdout : stderr);
        return err == reg::kOk ? 0 : 1;
    }
    Options o;
    std::string error;
    if (!ParseArguments(argc, argv, o, error)) {
        std::fprintf(stderr, "ERROR: %s\n%s", error.empty() ? "Invalid syntax." : error.c_str(), kUsage);
        return 1;
    }
    reg::Root root;
    std::string path;
    if (!ParseKey(o.key, root, path))
        return Fail("Invalid key name: " + o.key + " (begin with HKLM or HKCU)");
    // The operation's name is checked last, so a bad switch or key is reported ahead of an unknown
    // operation.
    if (SameText(o.operation, "query")) return Query(root, path, o);
    if (SameText(o.operation, "add")) return Add(root, path, o);
    if (SameText(o.operation, "delete")) return Delete(root, path, o);
    std::fprintf(stderr, "ERROR: Unknown operation: %s\n%s", o.operation.c_str(), kUsage);
    return 1;
}
