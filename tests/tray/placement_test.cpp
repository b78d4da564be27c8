// Window positions in a storage: the values written, their order, and the
// rules of the restore, with a window that records what is set on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "control/FormStorage.h"
#include "control/Registry.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

// Checks how a form storage writes a window's placement to the registry and puts it back, with no
// real window involved. A test sets Present and the switches of FakeWindow; Save reads them
// through the overrides, and Restore answers through SetPlacement and StopCentering, which only
// record the call. An empty Set therefore means that nothing was placed, and since Set keeps its
// last value, a second Restore needs a reset first. PlacementTest binds its window to its storage
// and starts each test from a deleted key, which Put fills and RegValue and Values read without
// going through the storage.
class FakeWindow : public TPlacementWindow {
public:
    TWindowPlacement Present{2, 1, -1, -1, -8, -8, 100, 120, 300, 220};
    bool IsVisible = false;
    bool IsSizeable = false;
    bool Minimized = false;
    std::int32_t Ppi = 96;
    std::optional<TWindowPlacement> Set;
    bool CenteringStopped = false;

    TWindowPlacement GetPlacement() override { return Present; }
    void SetPlacement(const TWindowPlacement& p) override { Set = p; }
    bool Visible() override { return IsVisible; }
    bool Sizeable() override { return IsSizeable; }
    bool MinimizedMainWindow() override { return Minimized; }
    // Width and height come from the edges of Present, so a test moves or resizes the window by
    // changing Present alone: 100,120,300,220 gives 200 x 100.
    void Bounds(std::int32_t& l, std::int32_t& t, std::int32_t& w, std::int32_t& h) override {
        l = Present.Left;
        t = Present.Top;
        w = Present.Right - Present.Left;
        h = Present.Bottom - Present.Top;
    }
    void StopCentering() override { CenteringStopped = true; }
    std::int32_t ScreenWidth() override { return 1024; }
    std::int32_t ScreenHeight() override { return 768; }
    std::int32_t PixelsPerInch() override { return Ppi; }
};

int Pid() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

// A window storage below HKEY_CURRENT_USER in a key of its own (on POSIX
// in a private store folder).
class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef _WIN32
        // The process id keeps runs at the same time apart. The folder is emptied first because a
        // run that ended before TearDown may have left one under the same id.
        root_ = std::filesystem::temp_directory_path() / ("tarnwick-placement-" + std::to_string(Pid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        ::setenv("TARNWICK_REGISTRY_ROOT", root_.c_str(), 1);
#endif
        key_ = "Software\\Brindlecote\\TarnwickPlacementTest" + std::to_string(Pid());
        // Has to come after the store folder is chosen, so that on POSIX the delete works on the
        // private store.
        reg::DeleteTree(reg::Root::CurrentUser, key_);
        storage_.IniFileName = key_;
        storage_.IniSection = "Window";
        storage_.RegistryRoot = prCurrentUser;
        // From here on Save and Restore on storage_ also handle the position of window_.
        BindWindowPosition(storage_, window_);
    }
    void TearDown() override {
        // Done while the private store is still selected; once the variable is unset, the delete
        // would no longer be aimed at it.
        reg::DeleteTree(reg::Root::CurrentUser, key_);
#ifndef _WIN32
        ::unsetenv("TARNWICK_REGISTRY_ROOT");
        std::filesystem::remove_all(root_);
#endif
    }
    // Returns void because the ASSERT macros need it. A failed ASSERT leaves only Put: the test is
    // marked as failed, but its body goes on.
    void Put(const std::string& name, const std::string& text) {
        int err = 0;
        auto key = reg::Open(reg::Root::CurrentUser, key_ + "\\Window", true, err);
        ASSERT_TRUE(key) << err;
        ASSERT_EQ(key->Write(name, reg::Value::Text(text)), reg::kOk);
    }
    // "(absent)" stands for a missing key as well as a failed read, which keeps both apart from a
    // value stored with empty text.
    std::string RegValue(const std::string& name) {
        int err = 0;
        reg::Value value;
        auto key = reg::Open(reg::Root::CurrentUser, key_ + "\\Window", false, err);
        return key && key->Read(name, value) == reg::kOk ? value.data : "(absent)";
    }
    // A key that cannot be opened gives an empty list, so the caller's check of the size reports
    // it.
    std::vector<reg::NamedValue> Values() {
        int err = 0;
        std::vector<reg::NamedValue> values;
        std::vector<std::string> subkeys;
        auto key = reg::Open(reg::Root::CurrentUser, key_ + "\\Window", false, err);
        if (key) key->List(values, subkeys);
        return values;
    }

    std::filesystem::path root_;
    std::string key_;
    TFormStorage storage_;
    FakeWindow window_;
};

TEST_F(PlacementTest, SaveWritesEveryValueAsTextInOrder) {
    window_.Minimized = true;
    storage_.Save();
    // Present supplies these texts, except that ShowCmd is 2 for the minimised main window
    // although Present holds 1. The suffix is the fake's screen size, and each position is
    // expected under the suffixed name first, then under the plain one.
    std::pair<const char*, const char*> expected[] = {
        {"FormVersion", "0"},
        {"Flags", "2"},
        {"ShowCmd", "2"},  // the minimised main window
        {"PixelsPerInch", "96"},
        {"MinMaxPos(1024x768)", "-1,-1,-8,-8"},
        {"MinMaxPos", "-1,-1,-8,-8"},
        {"NormPos(1024x768)", "100,120,300,220"},
        {"NormPos", "100,120,300,220"},
        {"Visible", "0"},
    };
    auto values = Values();
    // Must be an ASSERT: the loop below indexes expected by the size of values and would run past
    // its end if more were stored.
    ASSERT_EQ(values.size(), std::size(expected));
#ifdef _WIN32
    // The Windows registry does not promise an order of enumeration (Wine
    // sorts by name): compare by name there; the file-backed store keeps
    // the order of the writes.
    std::sort(std::begin(expected), std::end(expected),
              [](auto& a, auto& b) { return std::string(a.first) < b.first; });
    std::sort(values.begin(), values.end(), [](auto& a, auto& b) { return a.name < b.name; });
#endif
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].name, expected[i].first);
        EXPECT_EQ(values[i].value.type, reg::kSz);
        EXPECT_EQ(values[i].value.data, expected[i].second) << expected[i].first;
    }
    // The same window, no longer minimised, now saves the 1 from Present, and the second save
    // replaces the stored 2.
    window_.Minimized = false;
    storage_.Save();
    EXPECT_EQ(RegValue("ShowCmd"), "1");
}

TEST_F(PlacementTest, SavedPositionComesBackAndTheSizeOnlyForASizeableWindow) {
    window_.Present = {0, 1, -1, -1, -1, -1, 10, 20, 250, 140};
    storage_.Save();
    // Stored are 240 x 120 at 10,20; the window is now 200 x 80 elsewhere. Position and size both
    // differ, so the checks can tell which came from the store: right is 10 + 200 = 210 and bottom
    // 20 + 80 = 100.
    window_.Present = {0, 1, 0, 0, 0, 0, 400, 300, 600, 380};
    storage_.Restore();
    ASSERT_TRUE(window_.Set);
    EXPECT_TRUE(window_.CenteringStopped);
    // Not sizeable: the position moves, the size stays 200 x 80.
    EXPECT_EQ(window_.Set->Left, 10);
    EXPECT_EQ(window_.Set->Top, 20);
    EXPECT_EQ(window_.Set->Right, 210);
    EXPECT_EQ(window_.Set->Bottom, 100);
    EXPECT_EQ(window_.Set->ShowCmd, kShowHidden);  // not visible: hidden
    EXPECT_EQ(window_.Set->MinX, -1);

    // Without the reset, the ASSERT after the second Restore would pass on the placement left by
    // the first.
    window_.Set.reset();
    window_.IsSizeable = true;
    window_.IsVisible = true;
    storage_.Restore();
    ASSERT_TRUE(window_.Set);
    EXPECT_EQ(window_.Set->Right, 250);
    EXPECT_EQ(window_.Set->Bottom, 140);
    EXPECT_EQ(window_.Set->ShowCmd, 1);  // the stored show state is not read
}

// One row of the table: the values put into an empty key, and the outcome of one Restore. Rows
// with applied false leave expected empty, since it is not compared for them.
struct RestoreCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> values;
    bool applied;
    TWindowPlacement expected;  // when applied
};

TEST_F(PlacementTest, RestoreRules) {
    // Sizeable and visible, so that stored right and bottom edges are used as they are and ShowCmd
    // is not turned into hidden; the rows then differ only by what is stored.
    window_.IsSizeable = true;
    window_.IsVisible = true;
    const TWindowPlacement present = window_.Present;  // {2,1,-1,-1,-8,-8,100,120,300,220}
    // Words may be separated by commas or blanks. What is not stored comes from the present
    // placement: "11,x" gives left 11, then 120, 300 and 220 from the window. For "3,4,q" the bad
    // third word and the missing fourth become 0 instead. "50,2,50,40" has width 50 - 50 = 0, so
    // neither the placement nor the centering is touched.
    const RestoreCase cases[] = {
        {"nothing stored", {}, false, {}},
        {"other pixels per inch", {{"NormPos", "1,2,3,4"}, {"PixelsPerInch", "120"}}, false, {}},
        {"no text in either position", {{"NormPos", ""}, {"MinMaxPos", ""}, {"Flags", "0"}}, false, {}},
        {"plain names", {{"NormPos", "1,2,30,40"}}, true, {2, 1, -1, -1, -8, -8, 1, 2, 30, 40}},
        {"suffixed name wins",
         {{"NormPos", "1,2,30,40"}, {"NormPos(1024x768)", "5 6 50 60"}},
         true,
         {2, 1, -1, -1, -8, -8, 5, 6, 50, 60}},
        {"empty suffixed name falls back",
         {{"NormPos(1024x768)", ""}, {"NormPos", "7,8,70,80"}},
         true,
         {2, 1, -1, -1, -8, -8, 7, 8, 70, 80}},
        {"other screen size is ignored",
         {{"NormPos(800x600)", "9,9,90,90"}, {"NormPos", "7,8,70,80"}},
         true,
         {2, 1, -1, -1, -8, -8, 7, 8, 70, 80}},
        {"missing and bad words take the present bounds",
         {{"NormPos", "11,x"}},
         true,
         {2, 1, -1, -1, -8, -8, 11, 120, 300, 220}},
        {"min and max positions, bad words are 0",
         {{"MinMaxPos", "3,4,q"}, {"Flags", "1"}},
         true,
         {1, 1, 3, 4, 0, 0, 100, 120, 300, 220}},
        {"same pixels per inch",
         {{"NormPos", "1,2,30,40"}, {"PixelsPerInch", "96"}},
         true,
         {2, 1, -1, -1, -8, -8, 1, 2, 30, 40}},
        {"empty rectangle is not set", {{"NormPos", "50,2,50,40"}}, false, {}},
    };
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Values left by an earlier row would change later ones: the PixelsPerInch of 120 would
        // keep "plain names" from being applied.
        reg::DeleteTree(reg::Root::CurrentUser, key_);
        for (auto [name, text] : c.values) Put(name, text);
        window_.Present = present;
        window_.Set.reset();
        window_.CenteringStopped = false;
        storage_.Restore();
        // Protects the dereference of Set below. A mismatch ends the whole test, not just this
        // row, and the trace names the row.
        ASSERT_EQ(window_.Set.has_value(), c.applied);
        EXPECT_EQ(window_.CenteringStopped, c.applied);
        if (!c.applied) continue;
        const TWindowPlacement& s = *window_.Set;
        const TWindowPlacement& e = c.expected;
        EXPECT_EQ(s.Flags, e.Flags);
        EXPECT_EQ(s.ShowCmd, e.ShowCmd);
        // The extra parentheses are needed: the preprocessor would otherwise split the macro's
        // arguments at the commas inside the braces.
        EXPECT_EQ((std::array{s.MinX, s.MinY, s.MaxX, s.MaxY}), (std::array{e.MinX, e.MinY, e.MaxX, e.MaxY}));
        EXPECT_EQ((std::array{s.Left, s.Top, s.Right, s.Bottom}),
                  (std::array{e.Left, e.Top, e.Right, e.Bottom}));
    }
}

TEST_F(PlacementTest, NegativeFormVersionSkipsThePositionAndATypeErrorFails) {
    // The same NormPos is applied in RestoreRules when no FormVersion is stored, so the negative
    // version alone makes the difference here.
    Put("FormVersion", "-1");
    Put("NormPos", "1,2,30,40");
    window_.IsSizeable = true;
    storage_.Restore();
    EXPECT_FALSE(window_.Set);

    // The stored version of -1 has to go, or the next Restore would skip the position again and
    // not get to the value of the wrong type.
    reg::DeleteTree(reg::Root::CurrentUser, key_);
    int err = 0;
    auto key = reg::Open(reg::Root::CurrentUser, key_ + "\\Window", true, err);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->Write("NormPos", reg::Value::Dword(5)), reg::kOk);
    key.reset();
    // Caught by hand because the message is checked as well as the type. FAIL returns from the
    // test if Restore does not throw.
    try {
        storage_.Restore();
        FAIL() << "no error";
    } catch (const EStorageError& e) {
        EXPECT_STREQ(e.what(), "Invalid data type for 'NormPos'");
    }
}

}  // namespace
