// Windows keeps the settings in the registry: there is no configuration
// file to name or to warn about.
#include "control/ConfigurationFile.h"

std::string ConfigurationKeyPath() { return std::string(); }

void UseConfigurationFile(const std::string&) {}

std::string ConfigurationFile() { return std::string(); }

std::string SettingPlace(const std::string&) { return std::string(); }

std::vector<TSettingProblem> ConfigurationProblems() { return {}; }

std::vector<TSettingProblem> ConfigurationWarnings() { return {}; }
