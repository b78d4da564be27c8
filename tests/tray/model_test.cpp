// The tray model: status table and hints, the menu per state, the port
// field's rules and the settings check.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "tray/TrayModel.h"

using namespace tray;

namespace {

// Runs the tray's decisions as plain function calls. Each status row feeds ComputeStatus through
// lambdas that count how often they are asked, and the result is checked three ways: as four
// flags, as a hint, and as the menu text left after ApplyStatus has changed a list from
// InitialActions. The port tests keep typing, showing and reading a number apart, since each has
// its own rule, and the settings check refuses numbers that reading lets through. The tests share
// constant tables only, so they can run in any order.
struct StatusCase {
    bool winNT, installed, running, serverActive;
    bool install, uninstall, start, stop;
    const char* hint;
    int installedAsks, runningAsks;
    const char* menu;  // the shown items: "*" default, "-" separator
};

// A bar goes in only when there is text already, so none leads or trails, and an empty list gives
// an empty string. Neighbouring separators are not merged: they stay visible as "-|-", which the
// rows outside the NT family expect.
std::string MenuText(const std::vector<TShownItem>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += "|";
        text += (item.Default ? "*" : "") + item.Caption;
    }
    return text;
}

const StatusCase kStatusCases[] = {
    // Outside the NT family the Service Control Manager is not asked.
    {false, true, true, true, false, false, false, false, "Tarnwick running", 0, 0,
     "*&Settings...|&About|-|-|&Connections...|Open &log folder|E&xit"},
    {false, false, false, false, false, false, false, false, "Tarnwick error binding socket", 0, 0,
     "*&Settings...|&About|-|-|&Connections...|Open &log folder|E&xit"},
    // NT, not installed: the running state is not asked.
    {true, false, true, true, true, false, false, false, "Tarnwick running", 1, 0,
     "*&Settings...|&About|-|&Install NT service|-|&Connections...|Open &log folder|E&xit"},
    {true, false, false, false, true, false, false, false, "Tarnwick error binding socket", 1, 0,
     "*&Settings...|&About|-|&Install NT service|-|&Connections...|Open &log folder|E&xit"},
    // Installed: the proxy in this process does not count.
    {true, true, false, true, false, true, true, false, "Tarnwick service stopped", 1, 1,
     "*&Settings...|&About|-|&Uninstall NT service|S&tart NT service|-|&Connections...|Open &log "
     "folder|E&xit"},
    {true, true, true, false, false, true, false, true, "Tarnwick running as service", 1, 1,
     "*&Settings...|&About|-|&Uninstall NT service|Sto&p NT service|-|&Connections...|Open &log "
     "folder|E&xit"},
};

TEST(TrayStatus, TableOfStatesHintsAndMenus) {
    for (const StatusCase& c : kStatusCases) {
        SCOPED_TRACE(c.hint);
        int installedAsks = 0, runningAsks = 0;
        TStatusSources s;
        s.IsWinNT = c.winNT;
        s.ServiceInstalled = [&] {
            ++installedAsks;
            return c.installed;
        };
        s.Service = [&] {
            ++runningAsks;
            return TServiceReport{c.running ? TServiceState::Running : TServiceState::Stopped, 0, "", ""};
        };
        s.ServerActive = [&] { return c.serverActive; };
        const TTrayStatus status = ComputeStatus(s);
        EXPECT_EQ(status.Install, c.install);
        EXPECT_EQ(status.Uninstall, c.uninstall);
        EXPECT_EQ(status.Start, c.start);
        EXPECT_EQ(status.Stop, c.stop);
        EXPECT_EQ(TrayHint("Tarnwick", status.Text), c.hint);
        EXPECT_EQ(installedAsks, c.installedAsks);
        EXPECT_EQ(runningAsks, c.runningAsks);

        std::vector<TAction> actions = InitialActions();
        ApplyStatus(status, actions);
        EXPECT_EQ(MenuText(ShownMenuItems(actions)), c.menu);
    }
}

// The installed service in each state the manager reports: what the hint
// says, which icon shows and which commands the menu offers. A pending
// state is neither running nor stopped. The reason the service leaves is
// read as why a start failed when it stopped, and as why an apply failed
// while it runs on.
TEST(TrayStatus, FollowsTheServiceThroughItsStates) {
    struct Case {
        TServiceState state;
        unsigned long exitCode;
        const char* reason;
        std::optional<std::size_t> sessions;
        std::string hint;
        TTrayIcon icon;
        bool start, stop;
    };
    const Case cases[] = {
        {TServiceState::Running, 0, "", 3, "Tarnwick running as service, 3 sessions", TTrayIcon::Running,
         false, true},
        {TServiceState::Running, 0, "", 1, "Tarnwick running as service, 1 session", TTrayIcon::Running,
         false, true},
        {TServiceState::Running, 0, "", std::nullopt, "Tarnwick running as service", TTrayIcon::Running,
         false, true},
        {TServiceState::Running, 0, "cannot listen on *:8119: Address and port are already in use.", 2,
         "Tarnwick running as service, 2 sessions: the new settings were not applied (cannot listen on "
         "*:8119: Address and port are already in use.); it runs with the settings in force",
         TTrayIcon::Error, false, true},
        {TServiceState::StartPending, 0, "", 0, "Tarnwick service starting", TTrayIcon::Stopped, false,
         false},
        {TServiceState::StopPending, 0, "", 0, "Tarnwick service stopping", TTrayIcon::Stopped, false, false},
        {TServiceState::Stopped, 0, "", 0, "Tarnwick service stopped", TTrayIcon::Stopped, true, false},
        {TServiceState::Stopped, 3, "The proxy did not start: it cannot listen on port 119 of 192.0.2.1.", 0,
         "Tarnwick service failed: The proxy did not start: it cannot listen on port 119 of 192.0.2.1.",
         TTrayIcon::Error, true, false},
        {TServiceState::Stopped, 7, "", 0,
         "Tarnwick service failed: It stopped with exit code 7; the event log says why.", TTrayIcon::Error,
         true, false},
        {TServiceState::Unknown, 0, "", 0, "Tarnwick service state unknown", TTrayIcon::Stopped, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        TStatusSources s;
        s.IsWinNT = true;
        s.ServiceInstalled = [] { return true; };
        s.Service = [&] {
            const bool running = c.state == TServiceState::Running;
            return TServiceReport{c.state, c.exitCode, running ? "" : c.reason, running ? c.reason : ""};
        };
        s.ServerActive = [] { return false; };
        s.LiveSessions = [&] { return c.sessions; };
        const TTrayStatus status = ComputeStatus(s);
        EXPECT_EQ(TrayHint("Tarnwick", status), c.hint);
        EXPECT_EQ(status.Icon, c.icon);
        EXPECT_EQ(status.Start, c.start);
        EXPECT_EQ(status.Stop, c.stop);
    }
}

TEST(TrayStatus, LiveSessionsAreReadFromTheServicesStatus) {
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        {R"({"listen": {"address": "", "port": 119}, "live_sessions": 12})", 12},
        {R"({"live_sessions":0})", 0},
        {R"({"listen": {"port": 119}})", std::nullopt},
        {R"({"live_sessions": "many"})", std::nullopt},
        {R"({"live_sessions": 99999999999})", std::nullopt},
    };
    for (const auto& [json, count] : cases) EXPECT_EQ(LiveSessionsOf(json), count) << json;
}

// A failure is shown once, when it is new: not the one the tray finds at
// its start, not again while the service stays stopped, again after the
// next start failed, and after a start the tray asked for even when the
// poll never saw the start.
TEST(TrayStatus, AFailureIsShownOnceWhenItIsNew) {
    TTrayStatus failed, running, pending;
    failed.Failed = true;
    running.Text = "running as service";
    pending.Text = "service starting";
    TFailureWatch watch;
    EXPECT_FALSE(watch.Next(failed)) << "found at the start";
    EXPECT_FALSE(watch.Next(failed));
    EXPECT_FALSE(watch.Next(pending));
    EXPECT_TRUE(watch.Next(failed)) << "a start that failed";
    EXPECT_FALSE(watch.Next(failed)) << "still the same failure";
    watch.Asked();
    EXPECT_TRUE(watch.Next(failed)) << "a start asked for, too quick to be seen";
    EXPECT_FALSE(watch.Next(running));
    EXPECT_TRUE(watch.Next(failed)) << "an apply that failed";
}

TEST(TrayStatus, InitialMenuHasEveryVisibleActionInOrder) {
    // Before the first status computation the four service actions are
    // visible; "Show" never is.
    EXPECT_EQ(MenuText(ShownMenuItems(InitialActions())),
              "*&Settings...|&About|-|&Install NT service|&Uninstall NT service|S&tart NT service|Sto&p NT "
              "service|-|&Connections...|Open &log folder|E&xit");
    for (int i = 0; i < kActionCount; ++i) {
        EXPECT_EQ(ActionOfCommand(CommandOf(static_cast<TActionId>(i))), static_cast<TActionId>(i));
        EXPECT_EQ(InitialActions()[static_cast<std::size_t>(i)].Id, i);
    }
    EXPECT_FALSE(ActionOfCommand(kFirstCommand - 1));
    EXPECT_FALSE(ActionOfCommand(kFirstCommand + kActionCount));
}

// Every item of the menu can be chosen from the keyboard: one access key
// each, and no two items shown together share one (all the actions are
// shown before the first status computation, so that menu holds them all).
TEST(TrayStatus, EveryMenuItemHasItsOwnAccessKey) {
    std::string keys;
    for (const TShownItem& item : ShownMenuItems(InitialActions())) {
        if (item.Separator) continue;
        SCOPED_TRACE(item.Caption);
        const std::size_t amp = item.Caption.find('&');
        ASSERT_NE(amp, std::string::npos);
        ASSERT_LT(amp + 1, item.Caption.size());
        EXPECT_EQ(item.Caption.find('&', amp + 1), std::string::npos);
        const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(item.Caption[amp + 1])));
        EXPECT_EQ(keys.find(key), std::string::npos) << "the key " << key << " is taken";
        keys += key;
    }
}

// selStart and selEnd are character positions with the end excluded; equal values mean a caret.
// With "8119", 1, 2 and '0' the first 1 is replaced, which gives 8019.
struct KeyCase {
    const char* text;
    std::size_t selStart, selEnd;
    char32_t key;
    bool accepted;
};

TEST(PortField, KeyFiltering) {
    const KeyCase cases[] = {
        {"", 0, 0, '5', true},
        {"", 0, 0, '0', false},       // 0 is below the lower limit
        {"6553", 4, 4, '5', true},    // 65535
        {"6553", 4, 4, '6', false},   // 65536
        {"65535", 5, 5, '1', false},  // a further digit
        {"8119", 0, 0, '-', false},   // a minus sign, anywhere
        {"8119", 4, 4, '-', false},
        {"", 0, 0, '-', false},
        {"81", 2, 2, 'a', false},  // no letters
        {"81", 2, 2, ' ', false},
        {"8119", 0, 4, '7', true},  // replaces the selection
        {"8119", 0, 4, '0', false},
        {"8119", 1, 2, '0', true},   // 8019
        {"119", 0, 0, '0', true},    // 0119 reads as 119
        {"8119", 4, 4, 0x08, true},  // Backspace: deleting is always allowed
        {"1", 1, 1, 0x08, true},
        {"8119", 4, 4, 0x16, true},        // Ctrl+V
        {"8119", 4, 4, U'\u0663', false},  // a non-ASCII digit
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " key " + std::to_string(static_cast<unsigned>(c.key)));
        EXPECT_EQ(PortKeyAccepted(c.text, c.selStart, c.selEnd, c.key), c.accepted);
    }
}

TEST(PortField, APasteIsTakenWhenTheResultIsAPortAndOnlyThen) {
    const struct {
        const char* text;
        std::size_t selStart, selEnd;
        const char* pasted;
        const char* result;  // null: refused, the field keeps its text
    } cases[] = {
        {"", 0, 0, "8119", "8119"},   {"", 0, 0, " 8119\r\n", "8119"},  // copied with the line's end
        {"8119", 0, 4, "563", "563"},                                   // replaces the selection
        {"81", 2, 2, "19", "8119"},   {"", 0, 0, "81 19", nullptr},     // blanks inside
        {"", 0, 0, "-119", nullptr},  {"", 0, 0, "65536", nullptr},
        {"6553", 4, 4, "5", "65535"}, {"", 0, 0, "0", nullptr},
        {"8119", 0, 0, "", nullptr},  {"", 0, 0, "\xd9\xa3", nullptr},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " + '" + c.pasted + "'");
        const std::optional<std::string> result = PortTextAfterPaste(c.text, c.selStart, c.selEnd, c.pasted);
        if (c.result) {
            EXPECT_EQ(result, std::optional<std::string>(c.result));
        } else {
            EXPECT_FALSE(result);
        }
    }
    EXPECT_EQ(PortFieldRefusal(), "The listen port is a number from 1 to 65535.");
}

TEST(PortField, SetNumbersAreClampedAndReadNumbersAreNot) {
    const std::pair<int, const char*> shown[] = {{119, "119"},     {0, "1"},         {-5, "1"},
                                                 {65535, "65535"}, {65536, "65535"}, {2147483647, "65535"}};
    for (auto [n, text] : shown) EXPECT_EQ(PortText(n), text) << n;
    const std::pair<const char*, int> read[] = {{"8119", 8119},   {"", 0},    {"abc", 0},        {"12ab", 0},
                                                {"99999", 99999}, {"-5", -5}, {"99999999999", 0}};
    for (auto [text, n] : read) EXPECT_EQ(PortNumber(text), n) << text;
}

TEST(SettingsDialog, OkRefusesAPortOutsideTheLimitsAndAnEmptySeparator) {
    const char* const portProblem = "The listen port must be a number from 1 to 65535.";
    const char* const separatorProblem = "The separator must not be empty.";
    const char* const blankProblem =
        "Invalid UserHostSeparator \"# \": the value must be characters without blanks or controls.";
    const struct {
        const char* port;
        const char* sep;
        const char* problem;
    } cases[] = {
        {"8119", "#", nullptr},   {"1", "%%", nullptr},           {"65535", "user@", nullptr},
        {"", "#", portProblem},   {"0", "#", portProblem},        {"65536", "#", portProblem},
        {"x1", "#", portProblem}, {"8119", "", separatorProblem}, {"8119", "# ", blankProblem},
    };
    for (const auto& c : cases) {
        const auto problem = SettingsProblem(c.port, c.sep);
        if (c.problem)
            EXPECT_EQ(problem.value_or("(none)"), c.problem) << c.port << " " << c.sep;
        else
            EXPECT_FALSE(problem) << c.port << " " << c.sep;
    }
}

TEST(AboutBox, MailLinkNamesOneRecipientAndTheSubject) {
    EXPECT_EQ(std::string(kMailUrl), std::string("mailto:") + kMailAddress + "?subject=Tarnwick");
}

}  // namespace
