// Process figures on Windows: not measured (every figure is -1), so the
// suites that share them skip those comparisons there.
#include "support/process.h"

#include <windows.h>

namespace testing_support {

int OpenDescriptors(long, int) { return -1; }

long StatusField(const std::string&, long) { return -1; }

bool AbortiveCloseIsOrderly() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace testing_support
