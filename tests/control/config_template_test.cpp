// The configuration file the package ships and its manual page's settings,
// both made from the table: every setting is there with its default, and
// the file reads back as the defaults with the shipped values set.
#include <gtest/gtest.h>

#include <string>

#include "control/ConfigTemplate.h"
#include "control/ConfigText.h"
#include "control/SettingsTable.h"

namespace {

TEST(ShippedConfiguration, EverySettingCommentedWithItsDefaultAndTheShippedOnesSet) {
    const std::string text = ShippedConfiguration();
    const TConfigText config = ParseConfigText(text);
    ASSERT_EQ(config.Problem, "");
    ASSERT_EQ(config.Entries.size(), ShippedValues().size());
    for (std::size_t i = 0; i < ShippedValues().size(); ++i) {
        EXPECT_EQ(config.Entries[i].Name, ShippedValues()[i].first);
        EXPECT_EQ(config.Entries[i].Value, ShippedValues()[i].second);
    }
    ASSERT_TRUE(FindConfigEntry(config, "StandardReplies"));
    EXPECT_EQ(FindConfigEntry(config, "StandardReplies")->Value, "1");

    TTarnwickOptions options;
    const TTarnwickOptions defaults;
    const std::string manual = ConfigurationManualSettings();
    for (const TSetting& setting : Settings()) {
        SCOPED_TRACE(setting.Name);
        // The commented-out line, which uncommented sets the default.
        std::string line = std::string("\n# ").append(setting.Name).append(" =");
        if (*setting.Default) line.append(" ").append(ConfigValueText(setting.Default));
        line.append("\n");
        EXPECT_NE(text.find(line), std::string::npos);
        const TConfigText uncommented = ParseConfigText(line.substr(3));
        ASSERT_EQ(uncommented.Entries.size(), 1u);
        EXPECT_EQ(SettingProblem(setting, uncommented.Entries[0].Value), "");
        EXPECT_NE(manual.find(".B " + std::string(setting.Name) + "\n"), std::string::npos);
        if (const TConfigEntry* entry = FindConfigEntry(config, setting.Name))
            ReadSetting(setting, entry->Value, options);
    }
    EXPECT_TRUE(options.StandardReplies);
    EXPECT_FALSE(defaults.StandardReplies) << "without the file the short dialogue stays the default";
    EXPECT_EQ(options.ListenPort, defaults.ListenPort);
}

}  // namespace
