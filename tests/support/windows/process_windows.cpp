// Process figures on Windows: not measured (every figure is -1), so the
// suites that share them skip those comparisons there; only this process's
// thread count is taken, from a snapshot of the system's threads.
#include "support/process.h"

#include <windows.h>

#include <tlhelp32.h>

namespace testing_support {

int OpenDescriptors(long, int) { return -1; }

long StatusField(const std::string&, long) { return -1; }

long ThreadsOfThisProcess() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = ::GetCurrentProcessId();
    long n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snap, &entry); more; more = ::Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == self) ++n;
    ::CloseHandle(snap);
    return n;
}

bool AbortiveCloseIsOrderly() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace testing_support
