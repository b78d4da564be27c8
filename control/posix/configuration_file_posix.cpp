// The configuration file of POSIX systems: which file it is.
#include "control/ConfigurationFile.h"

#include <cstdlib>

namespace {

std::string& Given() {
    static std::string path;
    return path;
}

}  // namespace

void UseConfigurationFile(const std::string& path) { Given() = path; }

std::string ConfigurationFile() {
    if (!Given().empty()) return Given();
    const char* root = std::getenv("TARNWICK_REGISTRY_ROOT");
    if (root && *root) {
        std::string folder = root;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return folder + "/tarnwick.conf";
    }
    return "/etc/tarnwick/tarnwick.conf";
}

std::string SettingPlace(const std::string&) { return std::string(); }

std::vector<TSettingProblem> ConfigurationWarnings() { return {}; }
