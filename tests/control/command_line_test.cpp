// The command line's parser: what each form of argument asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/CommandLine.h"

namespace {

struct LineCase {
    std::vector<std::string> args;
    bool otherSwitchesAllowed;
    TCommand command;
    std::string configFile;
    std::string problem;
};

TEST(CommandLine, Table) {
    const std::vector<LineCase> cases = {
        {{}, false, TCommand::kRun, "", ""},
        {{"--help"}, false, TCommand::kHelp, "", ""},
        {{"-h"}, false, TCommand::kHelp, "", ""},
        {{"--version"}, false, TCommand::kVersion, "", ""},
        {{"--check-config"}, false, TCommand::kCheckConfig, "", ""},
        // Help wins over anything given with it, whatever the order.
        {{"--version", "--check-config", "-h"}, false, TCommand::kHelp, "", ""},
        {{"--check-config", "--version"}, false, TCommand::kVersion, "", ""},
        {{"--config", "/srv/t.conf"}, false, TCommand::kRun, "/srv/t.conf", ""},
        {{"-c", "a.conf", "--check-config"}, false, TCommand::kCheckConfig, "a.conf", ""},
        {{"--config=/srv/t.conf"}, false, TCommand::kRun, "/srv/t.conf", ""},
        {{"--config"}, false, TCommand::kUsageError, "", "--config needs a FILE"},
        {{"--config="}, false, TCommand::kUsageError, "", "--config needs a FILE"},
        {{"--version=2"}, false, TCommand::kUsageError, "", "--version takes no value"},
        {{"foo"}, false, TCommand::kUsageError, "", "unknown argument 'foo'"},
        {{"--HELP"}, false, TCommand::kUsageError, "", "unknown argument '--HELP'"},
        {{"--help", "foo"}, false, TCommand::kUsageError, "", "unknown argument 'foo'"},
        {{"/svc"}, false, TCommand::kUsageError, "", "unknown argument '/svc'"},
        // Where the roles have switches of their own, those are theirs.
        {{"/svc"}, true, TCommand::kRun, "", ""},
        {{"/install", "/silent", "--check-config"}, true, TCommand::kCheckConfig, "", ""},
    };
    for (const LineCase& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown + (c.otherSwitchesAllowed ? " with the roles' switches" : ""));
        const TCommandLine line = ParseCommandLine(c.args, c.otherSwitchesAllowed);
        EXPECT_EQ(line.Command, c.command);
        EXPECT_EQ(line.ConfigFile, c.configFile);
        EXPECT_EQ(line.Problem, c.problem);
    }
}

TEST(CommandLine, UsageNamesEveryOptionAndTheVersionIsTheBuilds) {
    const std::string usage = UsageText();
    for (const TCommandOption& option : CommandOptions()) {
        EXPECT_NE(usage.find(option.Long), std::string::npos) << option.Long;
        if (option.Short) {
            EXPECT_NE(usage.find(std::string(option.Short) + ","), std::string::npos);
        }
    }
    EXPECT_EQ(VersionText(), "tarnwick " TARNWICK_PROJECT_VERSION);
}

}  // namespace
