// Runs a system program's command line (reg.exe, sc.exe) for the Windows
// suites: its exit code, and its standard output when asked. The program
// is started directly, not through cmd.exe and the C runtime's pipe, whose
// failure under a loaded Wine was a bare -1; a start that fails here is a
// test failure naming the command and the system's words, and gives -1.
#pragma once

#include <string>

namespace testing_support {

int RunCommand(const std::string& commandLine, std::string* out = nullptr);

}  // namespace testing_support
