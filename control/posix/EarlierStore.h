// The settings an earlier version kept in the store's own settings key (a
// values file below the store's root), which the configuration file now
// holds. Carried into the file once, at the upgrade: every text value
// whose name the file does not set yet, so that nothing an administrator
// wrote in the file is overwritten; the values file is then renamed to
// ".values.carried", so that a second run finds nothing to carry.
#pragma once

#include <string>

// kOk when there was nothing to carry or all was carried, else the
// registry error; `report` says what was done (one line per value, or why
// it failed).
int CarryEarlierSettings(std::string& report);
