// The program's command line: the table of options and its parser.
#include "control/CommandLine.h"

#ifndef TARNWICK_VERSION
#error "the build defines TARNWICK_VERSION (the project's version)"
#endif

namespace {

void SetCommand(TCommandLine& line, TCommand command) {
    // Help wins over everything else given with it, then the version, then
    // the check; a usage error is never overwritten.
    if (line.Command == TCommand::kUsageError) return;
    if (line.Command == TCommand::kRun || static_cast<int>(command) < static_cast<int>(line.Command))
        line.Command = command;
}

}  // namespace

const std::vector<TCommandOption>& CommandOptions() {
    static const std::vector<TCommandOption> options = {
        {"--help", "-h", nullptr, "print this help and exit",
         [](TCommandLine& line, const std::string&) { SetCommand(line, TCommand::kHelp); }},
        {"--version", nullptr, nullptr, "print the version and exit",
         [](TCommandLine& line, const std::string&) { SetCommand(line, TCommand::kVersion); }},
        {"--check-config", nullptr, nullptr,
         "read and check the settings it would run with, print every problem, exit 1 if there is one "
         "(never listens)",
         [](TCommandLine& line, const std::string&) { SetCommand(line, TCommand::kCheckConfig); }},
        {"--config", "-c", "FILE", "read the settings from FILE instead of /etc/tarnwick/tarnwick.conf",
         [](TCommandLine& line, const std::string& value) { line.ConfigFile = value; }},
    };
    return options;
}

TCommandLine ParseCommandLine(const std::vector<std::string>& arguments, bool otherSwitchesAllowed) {
    TCommandLine line;
    auto fail = [&line](std::string problem) {
        line.Command = TCommand::kUsageError;
        line.Problem = std::move(problem);
        return line;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        const TCommandOption* found = nullptr;
        std::string value;
        bool inlineValue = false;
        for (const TCommandOption& option : CommandOptions()) {
            const std::string name = option.Long;
            if (arg == name || (option.Short && arg == option.Short)) {
                found = &option;
                break;
            }
            if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
                arg[name.size()] == '=') {
                found = &option;
                value = arg.substr(name.size() + 1);
                inlineValue = true;
                break;
            }
        }
        if (!found) {
            if (otherSwitchesAllowed) continue;
            return fail("unknown argument '" + arg + "'");
        }
        if (found->Value && !inlineValue) {
            if (i + 1 >= arguments.size()) return fail(std::string(found->Long) + " needs a " + found->Value);
            value = arguments[++i];
        } else if (!found->Value && inlineValue) {
            return fail(std::string(found->Long) + " takes no value");
        }
        if (found->Value && value.empty()) return fail(std::string(found->Long) + " needs a " + found->Value);
        found->Apply(line, value);
    }
    return line;
}

std::string UsageText() {
    std::string text =
        "Usage: tarnwick [OPTION]...\n"
        "Runs the NNTP proxy that routes each login to the news server the login gives.\n\n";
    for (const TCommandOption& option : CommandOptions()) {
        std::string names = "  ";
        if (option.Short) names += std::string(option.Short) + ", ";
        names += option.Long;
        if (option.Value) names += std::string(" ") + option.Value;
        if (names.size() < 24) names.resize(24, ' ');
        text += names + " " + option.Help + "\n";
    }
    text +=
        "\nSignals: SIGHUP reloads the settings (checked first; a bad setting keeps those in force),\n"
        "SIGTERM and SIGINT stop the proxy.\n";
    return text;
}

std::string VersionText() { return std::string("tarnwick ") + TARNWICK_VERSION; }
