// Process figures on Windows: not measured (every figure is -1), so the
// suites that share them skip those comparisons there.
#include "support/process.h"

namespace testing_support {

int OpenDescriptors(long, int) { return -1; }

long StatusField(const std::string&) { return -1; }

}  // namespace testing_support
