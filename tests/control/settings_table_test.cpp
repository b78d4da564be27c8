// The table of settings as a whole: the README documents exactly its rows,
// and every row the controller reads refuses a bad text at the restore with
// the message the Advanced dialog's check gives for it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/SettingsTable.h"
#include "fake_platform.h"
#include "store_fixture.h"

namespace control_test {
namespace {

// The README's settings table, one line per row ("| `Name` | ... |").
std::vector<std::string> ReadmeRows() {
    std::ifstream in(TARNWICK_README);
    EXPECT_TRUE(in) << "cannot read " << TARNWICK_README;
    std::vector<std::string> rows;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "| name | default | meaning |") {
            inside = true;
            std::getline(in, line);  // the rule under the heading
            continue;
        }
        if (!inside) continue;
        if (line.empty() || line.front() != '|') break;
        rows.push_back(line);
    }
    return rows;
}

// A row as the README shows it.
std::string DocumentedRow(const TSetting& setting) {
    std::string row = "| `";
    row.append(setting.Name).append("` | ");
    if (setting.DefaultWords)
        row.append(setting.DefaultWords);
    else
        row.append("`").append(setting.Default).append("`");
    return row.append(" | ").append(setting.Help).append(" |");
}

TEST(SettingsTable, TheReadmeDocumentsEveryRowInItsOrderAndWords) {
    std::vector<std::string> expected;
    std::set<std::string> names;
    for (const TSetting& setting : Settings()) {
        EXPECT_TRUE(names.insert(setting.Name).second) << setting.Name << " is in the table twice";
        EXPECT_EQ(FindSetting(setting.Name), &setting);
        expected.push_back(DocumentedRow(setting));
    }
    const std::vector<std::string> documented = ReadmeRows();
    std::ostringstream table;
    for (const std::string& row : expected) table << row << "\n";
    for (std::size_t i = 0; i < documented.size() || i < expected.size(); ++i)
        EXPECT_EQ(i < documented.size() ? documented[i] : "(no row)",
                  i < expected.size() ? expected[i] : "(no row)")
            << "row " << i + 1 << " of the README's settings table";
    if (documented != expected) ADD_FAILURE() << "the README's settings table should read:\n" << table.str();
}

class SettingsTableStoreTest : public StoreTest {};

// A text no form takes: a refusing row must say so when the settings are
// restored, naming itself, with the Advanced dialog's very message.
TEST_F(SettingsTableStoreTest, EveryRowIsReadAtTheRestoreAndRefusesWithItsOwnMessage) {
    const std::string bad =
        "\x7f"
        "bad";
    for (const TSetting& setting : Settings()) {
        SCOPED_TRACE(setting.Name);
        SetUp();
        const std::string problem = SettingProblem(setting, bad);
        PutString(setting.Name, bad);
        FakePlatform service = ServiceHost();
        TestProxy proxy(service);
        const std::string error = ErrorOf([&] { proxy.DataModuleCreate(); });
        if (problem.empty()) {
            // Any text is taken (the separator, the CA file's path) or
            // refused only by the start (the listen port).
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_EQ(error, problem);
            EXPECT_EQ(error.rfind("Invalid " + std::string(setting.Name) + " ", 0), 0u) << error;
        }
        EXPECT_EQ(SettingProblem(setting, ""), "") << "an empty text is the default";
        EXPECT_EQ(SettingProblem(setting, setting.Default), "");
        TearDown();
    }
}

}  // namespace
}  // namespace control_test
