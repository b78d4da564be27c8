// The configuration file's form, checked by properties: any text parses
// without a fault; every entry's name is letters, digits and "_", unique in
// any letter case, and its line holds "="; an edit that sets an entry's
// value (any value on one line) reads back as that value with every other
// entry unchanged; removing an entry removes only it; a value written by
// ConfigValueText reads back exactly.
//
// Input: byte 0 splits the rest into the file's text and a value to set.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "control/ConfigText.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Fail;
using fuzz::Show;

bool SameEntriesBut(const TConfigText& a, const TConfigText& b, const std::string& name) {
    std::size_t count = 0;
    for (const TConfigEntry& entry : a.Entries) {
        if (FindConfigEntry(TConfigText{{entry}, 0, {}}, name)) continue;
        const TConfigEntry* other = FindConfigEntry(b, entry.Name);
        if (!other || other->Value != entry.Value) return false;
        ++count;
    }
    for (const TConfigEntry& entry : b.Entries)
        if (!FindConfigEntry(TConfigText{{entry}, 0, {}}, name)) --count;
    return count == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = std::min<std::size_t>(data[0] * 4u, input.size());
    const std::string text = input.substr(0, split);
    std::string value = input.substr(split);
    for (char& c : value)
        if (c == '\n' || c == '\r') c = ' ';

    const TConfigText config = ParseConfigText(text);
    for (std::size_t i = 0; i < config.Entries.size(); ++i) {
        const TConfigEntry& entry = config.Entries[i];
        if (entry.Name.empty() ||
            entry.Name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789_") != std::string::npos)
            Fail("an entry's name is not a name", Show(entry.Name));
        if (FindConfigEntry(config, entry.Name) != &config.Entries[i])
            Fail("a name is set twice", Show(entry.Name));
    }
    const std::string bare = ConfigValueText(value);
    const TConfigText single = ParseConfigText("A = " + bare);
    if (single.Entries.size() != 1 || single.Entries[0].Value != value)
        Fail("a written value does not read back", Show(value) + " as " + Show(bare));
    if (config.BadLine != 0) return 0;  // edits are made to files of the form

    const std::string name = config.Entries.empty() ? "Fuzzed_Name" : config.Entries.back().Name;
    const std::optional<std::string> set = WithConfigValue(text, name, value);
    if (!set) Fail("a one-line value cannot be set", Show(value));
    const TConfigText after = ParseConfigText(*set);
    const TConfigEntry* entry = FindConfigEntry(after, name);
    if (after.BadLine != 0 || !entry || entry->Value != value)
        Fail("a set value does not read back", Show(text) + "\n" + Show(*set) + "\n" + after.Problem);
    if (!SameEntriesBut(config, after, name)) Fail("setting one value changed another", Show(*set));
    const TConfigText removed = ParseConfigText(*WithConfigValue(*set, name, std::nullopt));
    if (FindConfigEntry(removed, name) || !SameEntriesBut(config, removed, name))
        Fail("removing one value changed more", Show(*set));
    return 0;
}
