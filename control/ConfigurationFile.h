// Where the platform keeps the proxy's settings in a file of its own, and
// what that file says beyond the values themselves. On POSIX the settings
// key of the store is the configuration file (see control/ConfigText.h for
// its form): /etc/tarnwick/tarnwick.conf, or tarnwick.conf in the store's
// folder when TARNWICK_REGISTRY_ROOT names one, or the file given with
// --config. Windows keeps the settings in the registry and has no such
// file: there the path is empty and nothing is ever reported.
#pragma once

#include <string>
#include <vector>

#include "control/SettingsCheck.h"

// The key of the store, below HKEY_LOCAL_MACHINE, that the file holds.
std::string ConfigurationKeyPath();
// Names the file given on the command line; empty: the default one.
void UseConfigurationFile(const std::string& path);
// The file the settings are read from; empty where there is none.
std::string ConfigurationFile();
// "FILE:LINE" of the line that sets `name`; empty when no line does (or
// there is no file).
std::string SettingPlace(const std::string& name);
// What stops the reading before any setting: a file named on the command
// line that does not exist (the default file may be missing: then every
// setting has its default).
std::vector<TSettingProblem> ConfigurationProblems();
// A warning for each line that sets a name that is no setting.
std::vector<TSettingProblem> ConfigurationWarnings();
