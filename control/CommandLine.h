// The program's command line: a table of the options it takes, the
// parser that turns the arguments into what the process is to do, and the
// usage text made from the same table. Help, the version and the settings
// check end the process without starting the proxy; an argument that is
// not in the table is a usage error (exit 2), except where the platform's
// roles keep switches of their own (the Windows service and tray: /svc,
// /install, /uninstall, /elevated and the rest pass through untouched).
#pragma once

#include <string>
#include <vector>

// What the process was started for.
enum class TCommand {
    kRun,          // start the proxy
    kHelp,         // print the usage on standard output
    kVersion,      // print the program's name and version
    kCheckConfig,  // read and check the settings, print every problem
    kUsageError,   // print Problem and the usage on standard error
};

struct TCommandLine {
    TCommand Command = TCommand::kRun;
    // The configuration file named with --config; empty: the default one.
    std::string ConfigFile;
    // kUsageError: what was wrong with the arguments.
    std::string Problem;
};

// One row of the table of options.
struct TCommandOption {
    const char* Long;   // with its two dashes
    const char* Short;  // with its dash; null: none
    // The name of the value it takes ("FILE"), null: it takes none. The
    // value follows as the next argument or after "=".
    const char* Value;
    const char* Help;  // one line
    void (*Apply)(TCommandLine& line, const std::string& value);
};

const std::vector<TCommandOption>& CommandOptions();

// `arguments` without the program's own path. With `otherSwitchesAllowed`
// an argument not in the table is left to the roles; without, it is a
// usage error.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments, bool otherSwitchesAllowed);

// The usage text, ending in a new line.
std::string UsageText();
// "tarnwick 1.1": the name and the version the build and package carry.
std::string VersionText();

// The exit codes of the commands that do not start the proxy.
inline constexpr int kExitOk = 0;
inline constexpr int kExitProblems = 1;  // a settings check found problems
inline constexpr int kExitUsage = 2;
