// Windows has no journal: standard error and output carry plain lines.
#include "control/StandardErrorLog.h"

bool StandardErrorIsJournal() { return false; }
bool StandardOutputIsJournal() { return false; }
