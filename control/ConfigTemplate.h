// The configuration file the package ships, and the settings part of its
// manual page, both made from the table of settings at build time: each
// setting with its line of help and its default, commented out, except the
// few the package ships set (ShippedValues).
#pragma once

#include <string>
#include <utility>
#include <vector>

// The settings the shipped file sets, with their values.
const std::vector<std::pair<const char*, const char*>>& ShippedValues();

// The text of the shipped configuration file.
std::string ShippedConfiguration();

// The settings as roff paragraphs for tarnwick.conf(5): one .TP per
// setting, its help, its default.
std::string ConfigurationManualSettings();
