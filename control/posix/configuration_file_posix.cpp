// The configuration file of POSIX systems: which file it is, where in it a
// setting is set, and the lines that set no setting.
#include "control/ConfigurationFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/AsciiText.h"
#include "control/ConfigText.h"
#include "control/DMProxy.h"
#include "control/SettingsTable.h"

namespace {

// The store's root folder of earlier versions, which the service named: a
// store there means the system's configuration file.
constexpr const char* kSystemStoreRoot = "/var/lib/tarnwick/registry";
constexpr const char* kSystemFile = "/etc/tarnwick/tarnwick.conf";

std::string& Given() {
    static std::string path;
    return path;
}

// The file's settings; none when it cannot be read or is not of the form
// (the store's own reading reports that).
TConfigText ReadConfiguration() {
    std::ifstream in(ConfigurationFile(), std::ios::binary);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return ParseConfigText(text);
}

}  // namespace

std::string ConfigurationKeyPath() { return std::string(kSettingsKey) + "\\" + kSettingsSection; }

void UseConfigurationFile(const std::string& path) { Given() = path; }

std::string ConfigurationFile() {
    if (!Given().empty()) return Given();
    const char* env = std::getenv("TARNWICK_REGISTRY_ROOT");
    if (env && *env) {
        std::string folder = env;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (folder != kSystemStoreRoot) return folder + "/tarnwick.conf";
    }
    return kSystemFile;
}

std::string SettingPlace(const std::string& name) {
    const TConfigText config = ReadConfiguration();
    const TConfigEntry* entry = FindConfigEntry(config, name);
    return entry ? ConfigurationFile() + ":" + std::to_string(entry->Line) : std::string();
}

std::vector<TSettingProblem> ConfigurationProblems() {
    struct stat st;
    if (Given().empty() || ::lstat(Given().c_str(), &st) == 0 || errno != ENOENT) return {};
    return {{"", "", Given() + ": " + std::strerror(ENOENT)}};
}

std::vector<TSettingProblem> ConfigurationWarnings() {
    std::vector<TSettingProblem> warnings;
    for (const TConfigEntry& entry : ReadConfiguration().Entries) {
        bool known = ascii::EqualsIgnoringCase(entry.Name, "FormVersion");  // the store's own
        for (const TSetting& setting : Settings())
            known = known || ascii::EqualsIgnoringCase(entry.Name, setting.Name);
        if (!known)
            warnings.push_back({entry.Name, ConfigurationFile() + ":" + std::to_string(entry.Line),
                                entry.Name + " is no setting; the line is ignored"});
    }
    return warnings;
}
