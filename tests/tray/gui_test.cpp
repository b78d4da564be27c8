// The tray program itself, started as a separate process and driven
// through the Win32 API: the tray icon's callback, the popup menu, the
// settings dialog, the About box, message boxes, the registry, the proxy's
// port and a real service of the Service Control Manager.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "gui_driver.h"
#include "service/StatusPipe.h"
#include "support/loopback.h"
#include "support/windows/command.h"
#include "tray/AdvancedDialogModel.h"
#include "tray/TrayModel.h"
#include "tray/windows/TrayIds.h"

using namespace tray_test;
using testing_support::Greets;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::UnusedPort;

namespace {

const std::string kSettings = "Software\\Brindlecote\\Tarnwick\\Settings";
const std::string kUserKey = "Software\\Brindlecote\\Tarnwick";

// Menu positions counted with Down from no selection.
constexpr int kSettingsItem = 1, kAboutItem = 2;
// With Up from no selection: the last item.
constexpr int kExitItem = -1;

using testing_support::RunCommand;

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        RunCommand("sc delete TarnwickService");
        RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Brindlecote\\Tarnwick");
        RegDeleteTree(HKEY_CURRENT_USER, kUserKey);
        port_ = UnusedPort();
        RegPut(HKEY_LOCAL_MACHINE, kSettings, "ListenPort", std::to_string(port_));
    }
    void TearDown() override {
        program_.reset();
        RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Brindlecote\\Tarnwick");
        RegDeleteTree(HKEY_CURRENT_USER, kUserKey);
    }
    TrayProgram& Start() {
        program_ = std::make_unique<TrayProgram>();
        EXPECT_TRUE(program_->Started());
        return *program_;
    }
    // Opens the settings dialog with a double click on the icon.
    HWND OpenSettings() {
        program_->Tray(WM_LBUTTONDBLCLK);
        return program_->WaitDialog("Settings");
    }

    int port_ = 0;
    std::unique_ptr<TrayProgram> program_;
};

TEST_F(TrayTest, RunsTheProxyShowsItsHintAndOffersTheInstallCommand) {
    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick running, 0 sessions"), "Tarnwick running, 0 sessions");
    EXPECT_TRUE(Greets(port_));
    EXPECT_FALSE(::IsWindowVisible(p.Main()));
    EXPECT_EQ(Text(p.Main()), "Tarnwick");

    p.Tray(WM_RBUTTONUP);
    HWND menu = p.WaitMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(p.Query(1),
              "*&Settings...|&About|-|&Install NT service|-|&Connections...|Open &log folder|E&xit");
    ::PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindowVisible(menu); }));
    // A single left click does nothing.
    p.Tray(WM_LBUTTONUP);
    EXPECT_FALSE(p.WaitDialog("Settings", 400));
    EXPECT_FALSE(p.WaitMenu(200));
}

// One tray per session: a second start binds nothing (no error box about
// the port the first one holds) and ends, and the first shows its settings
// dialog; with the dialog open, a further start brings that one forward.
TEST_F(TrayTest, ASecondStartHandsOverToTheFirstAndEnds) {
    TrayProgram& first = Start();
    ASSERT_TRUE(first.Started());
    ASSERT_EQ(first.WaitQuery(0, "Tarnwick running, 0 sessions"), "Tarnwick running, 0 sessions");
    {
        TrayProgram second(0);
        EXPECT_EQ(second.WaitExit(), 0);
    }
    HWND dlg = first.WaitDialog("Settings");
    ASSERT_TRUE(dlg);
    EXPECT_EQ(first.Query(2), "detached");
    {
        TrayProgram third(0);
        EXPECT_EQ(third.WaitExit(), 0);
    }
    // Still the one dialog; the first tray goes on serving.
    EXPECT_TRUE(::IsWindowVisible(dlg));
    Press(dlg, IDCANCEL);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(dlg); }));
    EXPECT_FALSE(first.WaitDialog("Settings", 500)) << "a second dialog was queued";
    EXPECT_EQ(first.WaitQuery(2, "attached"), "attached");
    EXPECT_TRUE(Greets(port_));
}

TEST_F(TrayTest, TakenPortIsReportedAndTheHintSaysSo) {
    PeerListener blocker;
    RegPut(HKEY_LOCAL_MACHINE, kSettings, "ListenPort", std::to_string(blocker.Port()));
    program_ = std::make_unique<TrayProgram>(0);
    // The error of the start is shown before the main form exists.
    EXPECT_NE(program_->DismissMessageBox("Tarnwick", 15000).find("Could not bind socket"),
              std::string::npos);
    TrayProgram& p = *program_;
    ASSERT_TRUE(p.WaitMain(15000));
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick error binding socket"), "Tarnwick error binding socket");
}

TEST_F(TrayTest, SettingsDialogShowsTheSettingsAndOkAppliesThemAtOnce) {
    RegPut(HKEY_LOCAL_MACHINE, kSettings, "TargetAllowList", "127.0.0.1");
    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.Choose(kSettingsItem));
    HWND dlg = p.WaitDialog("Settings");
    ASSERT_TRUE(dlg);
    HWND port = ::GetDlgItem(dlg, IDC_EDT_PORT);
    HWND sep = ::GetDlgItem(dlg, IDC_EDT_SEP);
    EXPECT_EQ(Text(port), std::to_string(port_));
    EXPECT_EQ(Text(sep), "#");
    EXPECT_EQ(Text(::GetDlgItem(dlg, IDC_LABEL1)), "&Listen port:");
    EXPECT_EQ(Text(::GetDlgItem(dlg, IDC_LABEL2)), "&Separator:");
    EXPECT_EQ(Text(::GetDlgItem(dlg, IDOK)), "OK");
    EXPECT_EQ(Text(::GetDlgItem(dlg, IDCANCEL)), "Cancel");

    // The designed layout, in pixels, and centred on the screen.
    RECT client{};
    ::GetClientRect(dlg, &client);
    EXPECT_EQ(client.right, 228);
    EXPECT_EQ(client.bottom, 83);
    const struct {
        int id, left, top, width, height;
    } layout[] = {{IDC_EDT_PORT, 181, 7, 40, 21},
                  {IDC_EDT_SEP, 181, 29, 40, 21},
                  {IDCANCEL, 148, 56, 73, 21},
                  {IDOK, 75, 56, 73, 21}};
    for (const auto& c : layout) {
        const RECT r = ClientRectOf(dlg, c.id);
        EXPECT_EQ(r.left, c.left) << c.id;
        EXPECT_EQ(r.top, c.top) << c.id;
        EXPECT_EQ(r.right - r.left, c.width) << c.id;
        EXPECT_EQ(r.bottom - r.top, c.height) << c.id;
    }
    EXPECT_EQ(ClientRectOf(dlg, IDC_LABEL1).left, 7);
    EXPECT_EQ(ClientRectOf(dlg, IDC_LABEL2).top, 33);
    const RECT r = ScreenRect(dlg);
    EXPECT_NEAR((r.left + r.right) / 2, ::GetSystemMetrics(SM_CXSCREEN) / 2, 1);
    EXPECT_NEAR((r.top + r.bottom) / 2, ::GetSystemMetrics(SM_CYSCREEN) / 2, 1);

    // The menu is away while the dialog is open.
    EXPECT_EQ(p.Query(2), "detached");
    p.Tray(WM_RBUTTONUP);
    p.Tray(WM_LBUTTONDBLCLK);
    EXPECT_FALSE(p.WaitMenu(600));
    EXPECT_EQ(p.Query(2), "detached");

    // A session relaying through the proxy, which the OK below keeps.
    PeerListener news;
    Peer reader = Peer::Connect(port_);
    ASSERT_TRUE(testing_support::Expect(reader, testing_support::kGreeting));
    ASSERT_TRUE(reader.Send("AUTHINFO USER #127.0.0.1:" + std::to_string(news.Port()) + "\r\n"));
    Peer server = news.Accept();
    ASSERT_TRUE(server.Send("200 news\r\n"));
    ASSERT_EQ(reader.RecvLine(), "281 Accepted\r\n");

    // Moved, edited and confirmed.
    ::SetWindowPos(dlg, nullptr, 40, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    const int newPort = UnusedPort();
    SetText(port, std::to_string(newPort));
    SetText(sep, "%%");
    Press(dlg, IDOK);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(dlg); }));
    EXPECT_TRUE(WaitUntil(
        [&] { return RegText(HKEY_LOCAL_MACHINE, kSettings, "ListenPort") == std::to_string(newPort); }));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "UserHostSeparator"), "%%");
    // This 64-bit program stores them where a 32-bit one does.
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\Brindlecote\\Tarnwick\\Settings",
                      "ListenPort", KEY_WOW64_64KEY),
              std::to_string(newPort));
    EXPECT_TRUE(WaitUntil([&] { return Greets(newPort); }));
    EXPECT_FALSE(Peer::Connect(port_).Valid());
    ASSERT_TRUE(reader.Send("GROUP misc.test\r\n"));
    EXPECT_EQ(server.RecvLine(), "GROUP misc.test\r\n") << "the session went on across the OK";
    EXPECT_EQ(p.WaitQuery(2, "attached"), "attached");
    EXPECT_EQ(RegText(HKEY_CURRENT_USER, kUserKey + "\\SettingsDlg", "Visible"), "0");

    // The second opening comes up where the first closed, with the new
    // values; Esc and the close box change nothing.
    dlg = OpenSettings();
    ASSERT_TRUE(dlg);
    EXPECT_EQ(ScreenRect(dlg).left, 40);
    EXPECT_EQ(ScreenRect(dlg).top, 50);
    EXPECT_EQ(Text(::GetDlgItem(dlg, IDC_EDT_PORT)), std::to_string(newPort));
    EXPECT_EQ(Text(::GetDlgItem(dlg, IDC_EDT_SEP)), "%%");
    SetText(::GetDlgItem(dlg, IDC_EDT_SEP), "!");
    ::PostMessageW(::GetDlgItem(dlg, IDC_EDT_SEP), WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(dlg); }));
    dlg = OpenSettings();
    ASSERT_TRUE(dlg);
    SetText(::GetDlgItem(dlg, IDC_EDT_SEP), "!");
    ::PostMessageW(dlg, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(dlg); }));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "UserHostSeparator"), "%%");
    EXPECT_TRUE(Greets(newPort));
}

// The clipboard's text, set by a test and put back as it was.
bool SetClipboardText(const std::string& text) {
    if (!::OpenClipboard(nullptr)) return false;
    ::EmptyClipboard();
    const std::wstring wide(text.begin(), text.end());
    HGLOBAL data = ::GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    bool ok = false;
    if (data) {
        std::memcpy(::GlobalLock(data), wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
        ::GlobalUnlock(data);
        ok = ::SetClipboardData(CF_UNICODETEXT, data) != nullptr;
        if (!ok) ::GlobalFree(data);
    }
    ::CloseClipboard();
    return ok;
}

class ClipboardTextKept {
public:
    ClipboardTextKept() {
        if (!::OpenClipboard(nullptr)) return;
        if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
            if (const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data))) {
                saved_ = chars;
                had_ = true;
                ::GlobalUnlock(data);
            }
        }
        ::CloseClipboard();
    }
    ~ClipboardTextKept() {
        if (!::OpenClipboard(nullptr)) return;
        ::EmptyClipboard();
        if (had_) {
            if (HGLOBAL data = ::GlobalAlloc(GMEM_MOVEABLE, (saved_.size() + 1) * sizeof(wchar_t))) {
                std::memcpy(::GlobalLock(data), saved_.c_str(), (saved_.size() + 1) * sizeof(wchar_t));
                ::GlobalUnlock(data);
                if (!::SetClipboardData(CF_UNICODETEXT, data)) ::GlobalFree(data);
            }
        }
        ::CloseClipboard();
    }
    ClipboardTextKept(const ClipboardTextKept&) = delete;
    ClipboardTextKept& operator=(const ClipboardTextKept&) = delete;

private:
    std::wstring saved_;
    bool had_ = false;
};

TEST_F(TrayTest, PortFieldFiltersKeysAndOkRefusesAnEmptyPort) {
    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    HWND dlg = OpenSettings();
    ASSERT_TRUE(dlg);
    HWND port = ::GetDlgItem(dlg, IDC_EDT_PORT);
    const struct {
        const char* before;
        const char* typed;
        const char* after;
    } cases[] = {
        {"", "81-19", "8119"},                                                   // a minus sign is refused
        {"", "0", ""},                                                           // a first 0 is refused
        {"", "07", "7"},       {"6553", "5", "65535"}, {"65535", "1", "65535"},  // a further digit is refused
        {"6553", "6", "6553"}, {"81", "a 9", "819"},   {"8119", "\b\b", "81"},   // deleting is always allowed
        {"1", "\b", ""},
    };
    for (const auto& c : cases) {
        SetText(port, c.before);
        const int end = static_cast<int>(std::string(c.before).size());
        ::SendMessageTimeoutW(port, EM_SETSEL, end, end, SMTO_ABORTIFHUNG, 3000, nullptr);
        for (const char* k = c.typed; *k; ++k) SendChar(port, static_cast<wchar_t>(*k));
        EXPECT_EQ(Text(port), c.after) << "'" << c.before << "' + '" << c.typed << "'";
    }

    // A paste goes through the same rule: digits that make a port, the
    // blanks around them left out. The clipboard's text is put back after.
    {
        const struct {
            const char* before;
            const char* pasted;
            const char* after;
        } pastes[] = {{"", " 8119\r\n", "8119"}, {"", "81a9", ""}, {"65", "536", "65"}, {"81", "19", "8119"}};
        ClipboardTextKept kept;
        for (const auto& c : pastes) {
            SetText(port, c.before);
            const int end = static_cast<int>(std::string(c.before).size());
            ::SendMessageTimeoutW(port, EM_SETSEL, end, end, SMTO_ABORTIFHUNG, 3000, nullptr);
            ASSERT_TRUE(SetClipboardText(c.pasted));
            ::SendMessageTimeoutW(port, WM_PASTE, 0, 0, SMTO_ABORTIFHUNG, 3000, nullptr);
            EXPECT_EQ(Text(port), c.after) << "'" << c.before << "' + paste '" << c.pasted << "'";
        }
    }

    // OK with an empty field: refused with a message, the dialog stays.
    SetText(port, "");
    Press(dlg, IDOK);
    EXPECT_EQ(p.DismissMessageBox("Tarnwick"), "The listen port must be a number from 1 to 65535.");
    EXPECT_TRUE(::IsWindowVisible(dlg));
    SetText(port, "8119");
    SetText(::GetDlgItem(dlg, IDC_EDT_SEP), "");
    Press(dlg, IDOK);
    EXPECT_EQ(p.DismissMessageBox("Tarnwick"), "The separator must not be empty.");
    EXPECT_TRUE(::IsWindowVisible(dlg));
    Press(dlg, IDCANCEL);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(dlg); }));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "ListenPort"), std::to_string(port_));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "UserHostSeparator"), "(absent)");
}

TEST_F(TrayTest, AboutBoxTellsThePurposeAndItsLinkOpensAMail) {
    // What the shell is asked to open goes into a file.
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    std::wstring capture = std::wstring(temp) + L"tarnwick-mailto.txt";
    ::DeleteFileW(capture.c_str());
    struct RemovedAtEnd {
        std::wstring path;
        ~RemovedAtEnd() { ::DeleteFileW(path.c_str()); }
    } removeCapture{capture};
    const std::string captureA(capture.begin(), capture.end());
    // The machine's mail handler is put back when the test ends, however it ends.
    const std::string handler = "Software\\Classes\\mailto\\shell\\open\\command";
    SavedRegValue savedHandler(HKEY_LOCAL_MACHINE, handler, "", kNativeView);
    const std::string command = "C:\\windows\\system32\\cmd.exe /c echo %1> \"" + captureA + "\"";
    RegPut(HKEY_LOCAL_MACHINE, handler, "", command, kNativeView);
    ASSERT_EQ(RegText(HKEY_LOCAL_MACHINE, handler, "", kNativeView), command);

    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.Choose(kAboutItem));
    HWND about = p.WaitDialog("About Tarnwick");
    ASSERT_TRUE(about);
    RECT client{};
    ::GetClientRect(about, &client);
    EXPECT_EQ(client.right, 334);
    EXPECT_EQ(client.bottom, 130);
    const RECT image = ClientRectOf(about, IDC_IMAGE);
    EXPECT_EQ(image.left, 8);
    EXPECT_EQ(image.right - image.left, 57);
    HWND link = ::GetDlgItem(about, IDC_LINK);
    const std::string text = Text(link);
    EXPECT_EQ(text.find(tray::kAboutSentence), 0u) << text;
    EXPECT_NE(text.find(std::string("href=\"") + tray::kMailUrl + "\""), std::string::npos) << text;

    // The modal guard.
    EXPECT_EQ(p.Query(2), "detached");
    p.Tray(WM_RBUTTONUP);
    p.Tray(WM_LBUTTONDBLCLK);
    EXPECT_FALSE(p.WaitMenu(500));
    EXPECT_FALSE(p.WaitDialog("Settings", 300));

    // The link, reached with Tab from OK and chosen with Enter: a new
    // mail, and the box stays.
    ::PostMessageW(FocusOf(about), WM_KEYDOWN, VK_TAB, 0);
    EXPECT_TRUE(WaitUntil([&] { return FocusOf(about) == link; }));
    ::PostMessageW(link, WM_KEYDOWN, VK_RETURN, 0);
    std::string opened;
    WaitUntil([&] {
        std::ifstream f(captureA);
        std::getline(f, opened);
        return opened.find("subject") != std::string::npos;
    });
    EXPECT_EQ(opened.substr(0, opened.find_last_not_of(" \r") + 1), tray::kMailUrl);
    EXPECT_TRUE(::IsWindowVisible(about));

    ::PostMessageW(about, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(about); }));
    EXPECT_EQ(p.WaitQuery(2, "attached"), "attached");
    // A new box each time.
    ASSERT_TRUE(p.Choose(kAboutItem));
    about = p.WaitDialog("About Tarnwick");
    ASSERT_TRUE(about);
    ::PostMessageW(about, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(about); }));
}

// The keyboard's way through a dialog: the tab stops in the order the
// eye reads them (rows top to bottom, left to right within a row), and an
// access key of its own on every label and button but OK and Cancel,
// which Enter and Esc stand for.
void ExpectKeyboardOrder(HWND dlg, const std::string& name) {
    const std::vector<int> order = TabOrder(dlg);
    ASSERT_GE(order.size(), 2u) << name;
    for (std::size_t i = 1; i < order.size(); ++i) {
        const RECT a = ClientRectOf(dlg, order[i - 1]), b = ClientRectOf(dlg, order[i]);
        const bool sameRow = b.top < a.bottom && a.top < b.bottom;
        EXPECT_TRUE(sameRow ? b.left > a.left : b.top >= a.bottom)
            << name << ": control " << order[i - 1] << " then " << order[i];
    }
    std::string keys;
    for (HWND c = ::GetWindow(dlg, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[16] = {};
        ::GetClassNameW(c, cls, 16);
        const std::string text = Text(c);
        const int id = ::GetDlgCtrlID(c);
        const bool button = std::wstring(cls) == L"Button" && id != IDOK && id != IDCANCEL && !text.empty();
        const bool label = std::wstring(cls) == L"Static" && !text.empty() && text.back() == ':';
        if (!button && !label) continue;
        const std::size_t amp = text.find('&');
        ASSERT_TRUE(amp != std::string::npos && amp + 1 < text.size())
            << name << ": no access key in " << text;
        const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(text[amp + 1])));
        EXPECT_EQ(keys.find(key), std::string::npos) << name << ": access key " << key << " twice";
        keys += key;
    }
}

TEST_F(TrayTest, DialogsGoInTabOrderAndTheirAccessKeysReachTheFields) {
    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    HWND dlg = OpenSettings();
    ASSERT_TRUE(dlg);
    ExpectKeyboardOrder(dlg, "Settings");
    EXPECT_EQ(TabOrder(dlg), (std::vector<int>{IDC_EDT_PORT, IDC_EDT_SEP, IDC_BTN_ADVANCED, IDOK, IDCANCEL}));
    // Alt+S and Alt+L move to the fields, Alt+A opens the Advanced dialog.
    PressAccessKey(dlg, L's');
    EXPECT_TRUE(WaitUntil([&] { return FocusOf(dlg) == ::GetDlgItem(dlg, IDC_EDT_SEP); }));
    PressAccessKey(dlg, L'l');
    EXPECT_TRUE(WaitUntil([&] { return FocusOf(dlg) == ::GetDlgItem(dlg, IDC_EDT_PORT); }));
    PressAccessKey(dlg, L'a');
    HWND adv = p.WaitDialog("Advanced Settings");
    ASSERT_TRUE(adv);
    ExpectKeyboardOrder(adv, "Advanced Settings");
    ::PostMessageW(FocusOf(adv), WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(adv); }));
    Press(dlg, IDCANCEL);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(dlg); }));

    // The About box: its version and copyright, OK in focus; Enter and
    // Esc each close it.
    for (const WPARAM key : {VK_RETURN, VK_ESCAPE}) {
        ASSERT_TRUE(p.WaitQuery(2, "attached") == "attached");
        ASSERT_TRUE(p.Choose(kAboutItem));
        HWND about = p.WaitDialog("About Tarnwick");
        ASSERT_TRUE(about);
        EXPECT_EQ(Text(::GetDlgItem(about, IDC_ABOUT_VERSION)),
                  std::string("Version ") + TARNWICK_PROJECT_VERSION + "\n" + TARNWICK_COPYRIGHT);
        EXPECT_TRUE(WaitUntil([&] { return FocusOf(about) == ::GetDlgItem(about, IDOK); }));
        ::PostMessageW(FocusOf(about), WM_KEYDOWN, key, 0);
        EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(about); })) << key;
    }
}

// The exit saves the window's placement; of the settings it writes only
// what this process changed, so an edit made with reg.exe while the tray
// ran survives.
TEST_F(TrayTest, ExitEndsTheProgramSavesThePlacementAndKeepsAnEditOfTheSettings) {
    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(WaitUntil([&] { return Greets(port_); }));
    ASSERT_EQ(RunCommand("reg add HKLM\\" + kSettings + " /v UserHostSeparator /t REG_SZ /d + /f /reg:32"),
              0);
    ASSERT_TRUE(p.Choose(kExitItem));
    EXPECT_EQ(p.WaitExit(), 0);
    EXPECT_FALSE(Peer::Connect(port_).Valid());
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "ListenPort"), std::to_string(port_));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "UserHostSeparator"), "+");

    char screen[32];
    std::snprintf(screen, sizeof screen, "(%dx%d)", ::GetSystemMetrics(SM_CXSCREEN),
                  ::GetSystemMetrics(SM_CYSCREEN));
    std::vector<std::string> expected = {"FormVersion",
                                         "Flags",
                                         "ShowCmd",
                                         "PixelsPerInch",
                                         std::string("MinMaxPos") + screen,
                                         "MinMaxPos",
                                         std::string("NormPos") + screen,
                                         "NormPos",
                                         "Visible"};
    // Wine lists the values of a key sorted by name, so only the names
    // are compared here; the order of the writes is checked in the
    // storage tests on the file-backed store.
    std::vector<std::string> names = RegValueNames(HKEY_CURRENT_USER, kUserKey + "\\MainForm");
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    const std::string mainForm = kUserKey + "\\MainForm";
    EXPECT_EQ(RegText(HKEY_CURRENT_USER, mainForm, "Visible"), "0");
    EXPECT_EQ(RegText(HKEY_CURRENT_USER, mainForm, "NormPos"),
              RegText(HKEY_CURRENT_USER, mainForm, std::string("NormPos") + screen));
    HDC dc = ::GetDC(nullptr);
    EXPECT_EQ(RegText(HKEY_CURRENT_USER, mainForm, "PixelsPerInch"),
              std::to_string(::GetDeviceCaps(dc, LOGPIXELSY)));
    ::ReleaseDC(nullptr, dc);
}

TEST_F(TrayTest, ServiceCommandsFollowTheServiceState) {
    const std::wstring service = SiblingPath(TEST_SERVICE_EXE_REL);
    ASSERT_EQ(RunCommand("sc create TarnwickService binpath= \"" +
                         std::string(service.begin(), service.end()) + "\" start= demand"),
              0);
    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick service stopped"), "Tarnwick service stopped");
    // The proxy runs as the service, not here.
    EXPECT_FALSE(Peer::Connect(port_).Valid());

    // Start NT service: the fourth item.
    ASSERT_TRUE(p.Choose(4));
    EXPECT_EQ(p.Query(1),
              "*&Settings...|&About|-|&Uninstall NT service|S&tart NT service|-|&Connections...|Open &log "
              "folder|E&xit");
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick running as service"), "Tarnwick running as service");
    // Stop NT service: in the same place now.
    ASSERT_TRUE(p.Choose(4));
    EXPECT_EQ(p.Query(1),
              "*&Settings...|&About|-|&Uninstall NT service|Sto&p NT service|-|&Connections...|Open &log "
              "folder|E&xit");
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick service stopped"), "Tarnwick service stopped");

    // A refused start: the error box; the tray finds by itself that the
    // service has gone.
    RunCommand("sc delete TarnwickService");
    ::PostMessageW(p.Main(), WM_COMMAND, tray::CommandOf(tray::ActSvcStart), 0);
    EXPECT_EQ(p.DismissMessageBox("Tarnwick"), "Starting service failed! Check access rights.");
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick error binding socket"), "Tarnwick error binding socket");
    p.Tray(WM_RBUTTONUP);
    HWND menu = p.WaitMenu();
    ASSERT_TRUE(menu);
    ::PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_EQ(p.Query(1),
              "*&Settings...|&About|-|&Install NT service|-|&Connections...|Open &log folder|E&xit");
    EXPECT_EQ(p.Query(0), "Tarnwick error binding socket");
}

// "Open log folder" (the item above Exit) opens the connection log's
// folder in the shell, making it first when no session has been logged yet.
TEST_F(TrayTest, OpenLogFolderOpensTheConnectionLogsFolder) {
    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.Query(5), "(empty)");
    ASSERT_TRUE(p.Choose(kExitItem - 1));
    std::string answer;
    ASSERT_TRUE(WaitUntil([&] { return (answer = p.Query(5)) != "(empty)"; })) << "nothing was opened";
    const std::string opened = answer.substr(0, answer.find('|'));
    const DWORD shell = static_cast<DWORD>(std::stoul(answer.substr(answer.find('|') + 1)));
    // The shell's window is closed again with its process.
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, shell)) {
        ::TerminateProcess(process, 0);
        ::WaitForSingleObject(process, 5000);
        ::CloseHandle(process);
    }
    EXPECT_NE(opened.find("\\Brindlecote\\Tarnwick"), std::string::npos) << opened;
    EXPECT_NE(::GetFileAttributesA(opened.c_str()), INVALID_FILE_ATTRIBUTES) << opened;
    EXPECT_EQ(p.Query(2), "attached") << "no error box";
}

// A cell of another process's list view, read through a buffer in that
// process (a list view's text messages carry pointers).
std::string ListCell(HWND list, DWORD pid, int row, int column) {
    HANDLE process = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process) return "(no access)";
    constexpr std::size_t kChars = 256;
    void* remote = ::VirtualAllocEx(process, nullptr, sizeof(LVITEMW) + kChars * sizeof(wchar_t), MEM_COMMIT,
                                    PAGE_READWRITE);
    std::string text = "(no buffer)";
    if (remote) {
        LVITEMW item{};
        item.iSubItem = column;
        item.cchTextMax = kChars;
        item.pszText = reinterpret_cast<wchar_t*>(static_cast<char*>(remote) + sizeof(LVITEMW));
        ::WriteProcessMemory(process, remote, &item, sizeof item, nullptr);
        ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(remote));
        wchar_t buffer[kChars] = {};
        ::ReadProcessMemory(process, item.pszText, buffer, sizeof buffer - sizeof(wchar_t), nullptr);
        char narrow[kChars * 3] = {};
        ::WideCharToMultiByte(CP_UTF8, 0, buffer, -1, narrow, sizeof narrow, nullptr, nullptr);
        text = narrow;
        ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    }
    ::CloseHandle(process);
    return text;
}

// "Connections..." lists the live sessions of the proxy in the tray and
// follows them while it is open; a second open brings the same window up.
TEST_F(TrayTest, ConnectionsWindowListsTheLiveSessions) {
    RegPut(HKEY_LOCAL_MACHINE, kSettings, "TargetAllowList", "127.0.0.1");
    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    ASSERT_EQ(p.WaitQuery(0, "Tarnwick running, 0 sessions"), "Tarnwick running, 0 sessions");
    PeerListener news;
    Peer first = Peer::Connect(port_);
    ASSERT_TRUE(testing_support::Expect(first, testing_support::kGreeting));
    ASSERT_TRUE(first.Send("AUTHINFO USER #127.0.0.1:" + std::to_string(news.Port()) + "\r\n"));
    Peer server = news.Accept();
    ASSERT_TRUE(server.Send("200 news\r\n"));
    ASSERT_EQ(first.RecvLine(), "281 Accepted\r\n");

    // The item above "Open log folder".
    ASSERT_TRUE(p.Choose(kExitItem - 2));
    HWND window = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (window = ::FindWindowW(TARNWICK_CONNECTIONS_CLASS, nullptr)); }));
    HWND list = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (list = ::GetDlgItem(window, IDC_CONN_LIST)); }));
    const auto rows = [&] { return static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); };
    ASSERT_TRUE(WaitUntil([&] { return rows() == 1; })) << rows();
    constexpr int kClient = 1, kState = 7;
    EXPECT_EQ(ListCell(list, p.Pid(), 0, kClient).rfind("127.0.0.1:", 0), 0u)
        << ListCell(list, p.Pid(), 0, kClient);
    EXPECT_EQ(ListCell(list, p.Pid(), 0, kState), "relaying");
    EXPECT_EQ(Text(::GetDlgItem(window, IDC_CONN_MESSAGE)), "1 session");

    // A second session appears by itself, in the dialogue before its login.
    Peer second = Peer::Connect(port_);
    ASSERT_TRUE(testing_support::Expect(second, testing_support::kGreeting));
    ASSERT_TRUE(WaitUntil([&] { return rows() == 2; })) << rows();
    EXPECT_EQ(ListCell(list, p.Pid(), 1, kState), "dialogue");

    // Opened again: the same window, no second one.
    ASSERT_TRUE(p.Choose(kExitItem - 2));
    EXPECT_TRUE(WaitUntil([&] { return ::GetForegroundWindow() == window; }));
    EXPECT_EQ(::FindWindowExW(nullptr, window, TARNWICK_CONNECTIONS_CLASS, nullptr), nullptr);
    ::SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(::IsWindow(window));
}

// Another process's command line, read from its process parameters.
std::wstring CommandLineOf(HANDLE process) {
    using Query = LONG(WINAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    if (!query || query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0)
        return L"(no query)";
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
        !::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr))
        return L"(not readable)";
    std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!::ReadProcessMemory(process, parameters.CommandLine.Buffer, line.data(),
                             parameters.CommandLine.Length, nullptr))
        return L"(not readable)";
    return line;
}

// A normal user's tray is refused the service's sessions: its window says
// so and offers them as administrator, in an elevated copy of the program
// that shows this window alone, takes the place of the tray's window, is
// brought up again by "Connections..." while it runs, and ends when it is
// closed. Wine admits every token to the service's pipe (its ACL is not
// checked) and its "runas" copy keeps the limited token; so the refusal
// here is the system's own ERROR_ACCESS_DENIED of a pipe whose server end
// only reads, and the copy must not offer elevation again.
TEST_F(TrayTest, ANormalUsersConnectionsWindowOffersAnElevatedCopy) {
    struct ServiceRemoved {
        ~ServiceRemoved() { RunCommand("sc delete TarnwickService"); }
    } removed;
    const std::wstring service = SiblingPath(TEST_SERVICE_EXE_REL);
    ASSERT_EQ(RunCommand("sc create TarnwickService binpath= \"" +
                         std::string(service.begin(), service.end()) + "\" start= demand"),
              0);
    struct RefusingPipe {
        HANDLE pipe = ::CreateNamedPipeW(kStatusPipeName, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE,
                                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        ~RefusingPipe() { Close(); }
        void Close() {
            if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
            pipe = INVALID_HANDLE_VALUE;
        }
    } refusing;
    ASSERT_NE(refusing.pipe, INVALID_HANDLE_VALUE) << ::GetLastError();

    program_ = std::make_unique<TrayProgram>(TrayProgram::Rights::Limited);
    TrayProgram& p = *program_;
    ASSERT_TRUE(p.Started());
    ASSERT_EQ(p.WaitQuery(0, "Tarnwick service stopped"), "Tarnwick service stopped");
    const auto windowOf = [](const std::function<bool(DWORD)>& pidMatches) {
        HWND window = nullptr;
        while ((window = ::FindWindowExW(nullptr, window, TARNWICK_CONNECTIONS_CLASS, nullptr))) {
            DWORD pid = 0;
            ::GetWindowThreadProcessId(window, &pid);
            if (pidMatches(pid)) return window;
        }
        return HWND{};
    };
    const auto own = [&](DWORD pid) { return pid == p.Pid(); };
    const auto copy = [&](DWORD pid) { return pid != p.Pid(); };

    ASSERT_TRUE(p.Choose(kExitItem - 2));
    HWND window = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (window = windowOf(own)); }));
    // The window is there before its controls.
    HWND offer = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        offer = ::GetDlgItem(window, IDC_CONN_ELEVATE);
        return offer && ::IsWindowVisible(offer);
    })) << Text(::GetDlgItem(window, IDC_CONN_MESSAGE));
    EXPECT_EQ(Text(offer), "Show as &administrator...");
    EXPECT_EQ(Text(::GetDlgItem(window, IDC_CONN_MESSAGE)),
              "The service's sessions are shown to an administrator only.");

    // Its access key starts the copy, whose window takes the place of this one.
    PressAccessKey(window, L'a');
    HWND elevated = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (elevated = windowOf(copy)); }));
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(window); }));
    DWORD copyPid = 0;
    ::GetWindowThreadProcessId(elevated, &copyPid);
    HANDLE copyProcess =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, copyPid);
    ASSERT_TRUE(copyProcess);
    struct Closed {
        HANDLE process;
        ~Closed() {
            if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ::TerminateProcess(process, 99);
            ::CloseHandle(process);
        }
    } closed{copyProcess};
    // The program itself, asked for that one window and nothing else.
    const std::wstring line = CommandLineOf(copyProcess);
    EXPECT_TRUE(line.ends_with(L"tarnwick.exe\" /elevated connections"))
        << std::string(line.begin(), line.end());
    // Refused there too, it says why and offers nothing more.
    HWND message = nullptr;
    EXPECT_TRUE(WaitUntil([&] {
        message = ::GetDlgItem(elevated, IDC_CONN_MESSAGE);
        return Text(message).rfind("The service's status pipe refused this program", 0) == 0;
    })) << Text(message);
    EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(elevated, IDC_CONN_ELEVATE)));

    // The service answers: the copy lists its sessions.
    refusing.Close();
    TStatusPipeServer answering(kStatusPipeName, [] {
        return std::string(
            "{\"sessions\": [{\"id\": 5, \"client_address\": \"192.0.2.9\", \"client_port\": 40000, "
            "\"state\": \"relaying\"}]}");
    });
    HWND list = ::GetDlgItem(elevated, IDC_CONN_LIST);
    EXPECT_TRUE(WaitUntil([&] { return Text(message) == "1 session"; })) << Text(message);
    EXPECT_EQ(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 1);
    EXPECT_EQ(ListCell(list, copyPid, 0, 1), "192.0.2.9:40000");

    // "Connections..." while the copy runs: its window, no second one here.
    ASSERT_TRUE(p.Choose(kExitItem - 2));
    EXPECT_TRUE(WaitUntil([&] { return ::GetForegroundWindow() == elevated; }));
    EXPECT_EQ(windowOf(own), nullptr);

    // Closed, the copy ends, and successfully.
    ::SendMessageW(elevated, WM_CLOSE, 0, 0);
    ASSERT_EQ(::WaitForSingleObject(copyProcess, 30000), WAIT_OBJECT_0);
    DWORD exitCode = 99;
    EXPECT_TRUE(::GetExitCodeProcess(copyProcess, &exitCode));
    EXPECT_EQ(exitCode, 0u);

    // Where the pipe admits the normal user, the tray's window lists the
    // sessions itself and offers nothing.
    ASSERT_TRUE(p.Choose(kExitItem - 2));
    ASSERT_TRUE(WaitUntil([&] { return (window = windowOf(own)); }));
    EXPECT_TRUE(WaitUntil([&] { return Text(::GetDlgItem(window, IDC_CONN_MESSAGE)) == "1 session"; }));
    EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(window, IDC_CONN_ELEVATE)));
    ::SendMessageW(window, WM_CLOSE, 0, 0);
}

// The tray follows the program's real service by itself, whoever changes
// its state, and says why a start or an apply failed: in its hint, with
// the error icon, and once in a notice over the icon.
TEST_F(TrayTest, FollowsTheServiceAndSaysWhyAStartOrAnApplyFailed) {
    struct ServiceRemoved {
        ~ServiceRemoved() {
            RunCommand("sc stop TarnwickService");
            RunCommand("sc delete TarnwickService");
        }
    } removed;
    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    ASSERT_EQ(p.WaitQuery(0, "Tarnwick running, 0 sessions"), "Tarnwick running, 0 sessions");
    EXPECT_EQ(p.Query(4), "running");
    // Install (the third item) starts the service.
    ASSERT_TRUE(p.Choose(3));
    EXPECT_EQ(p.DismissMessageBox("Information"), "Service installed successfully");
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick running as service, 0 sessions"),
              "Tarnwick running as service, 0 sessions");
    EXPECT_EQ(p.Query(4), "running");
    {
        // The service's count of sessions, read from its status pipe.
        Peer reader = Peer::Connect(port_);
        ASSERT_TRUE(reader.Valid());
        EXPECT_EQ(p.WaitQuery(0, "Tarnwick running as service, 1 session"),
                  "Tarnwick running as service, 1 session");
    }

    // Stopped from a prompt.
    RunCommand("sc stop TarnwickService");
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick service stopped"), "Tarnwick service stopped");
    EXPECT_EQ(p.Query(4), "stopped");

    const auto failure = [](int port) {
        return "The proxy did not start: it cannot listen on port " + std::to_string(port) +
               " of every address. Could not bind socket. Address and port are already in use.";
    };
    // Start NT service (the fourth item) while another program holds the port.
    PeerListener taken;
    ASSERT_GT(taken.Port(), 0);
    RegPut(HKEY_LOCAL_MACHINE, kSettings, "ListenPort", std::to_string(taken.Port()));
    ASSERT_TRUE(p.Choose(4));
    EXPECT_EQ(p.WaitQuery(3, failure(taken.Port())), failure(taken.Port()));
    EXPECT_EQ(p.Query(0), "Tarnwick service failed: " + failure(taken.Port()));
    EXPECT_EQ(p.Query(4), "error");

    // Started from a prompt with a free port: running again, no failure.
    RegPut(HKEY_LOCAL_MACHINE, kSettings, "ListenPort", std::to_string(port_));
    RunCommand("sc start TarnwickService");
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick running as service, 0 sessions"),
              "Tarnwick running as service, 0 sessions");
    EXPECT_EQ(p.Query(4), "running");

    // OK of the settings dialog with a port another program holds: the
    // service takes the settings in place, fails to, and runs on with
    // those in force; the hint, the icon and the notice say so.
    PeerListener takenToo;
    ASSERT_GT(takenToo.Port(), 0);
    HWND dlg = OpenSettings();
    ASSERT_TRUE(dlg);
    SetText(::GetDlgItem(dlg, IDC_EDT_PORT), std::to_string(takenToo.Port()));
    Press(dlg, IDOK);
    const std::string notApplied =
        "the new settings were not applied (cannot listen on *:" + std::to_string(takenToo.Port()) + ": ";
    ASSERT_TRUE(WaitUntil([&] { return p.Query(3).rfind(notApplied, 0) == 0; })) << p.Query(3);
    const std::string reason = p.Query(3);
    EXPECT_NE(reason.find("); it runs with the settings in force"), std::string::npos) << reason;
    EXPECT_EQ(p.Query(0), "Tarnwick running as service, 0 sessions: " + reason);
    EXPECT_EQ(p.Query(4), "error");
    {
        Peer reader = Peer::Connect(port_);
        EXPECT_TRUE(reader.Valid()) << "still listening on the port in force";
    }

    // A later good apply clears it.
    dlg = OpenSettings();
    ASSERT_TRUE(dlg);
    SetText(::GetDlgItem(dlg, IDC_EDT_PORT), std::to_string(port_));
    Press(dlg, IDOK);
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick running as service, 0 sessions"),
              "Tarnwick running as service, 0 sessions");
    EXPECT_EQ(p.Query(4), "running");
}

TEST_F(TrayTest, AdvancedDialogChecksLikeTheReaderAndSettingsOkSavesIt) {
    RegPut(HKEY_LOCAL_MACHINE, kSettings, "ConnectTimeout", "45");
    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    HWND dlg = OpenSettings();
    ASSERT_TRUE(dlg);
    EXPECT_EQ(Text(::GetDlgItem(dlg, IDC_BTN_ADVANCED)), "&Advanced...");
    Press(dlg, IDC_BTN_ADVANCED);
    HWND adv = p.WaitDialog("Advanced Settings");
    ASSERT_TRUE(adv);
    // One labelled row per setting, filled from the key (empty: default),
    // with the control of its kind: a check box showing the default of a
    // 0/1 setting, a drop-down showing the default choice.
    const auto& fields = tray::AdvancedFields();
    const std::vector<std::string> labels = tray::AccessKeyLabels("b");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const int row = static_cast<int>(i);
        HWND control = ::GetDlgItem(adv, IDC_ADV_EDIT + row);
        wchar_t cls[16] = {};
        ::GetClassNameW(control, cls, 16);
        EXPECT_EQ(Text(::GetDlgItem(adv, IDC_ADV_LABEL + row)), labels[i]);
        switch (fields[i].Field) {
            case TSettingField::kSwitch:
                EXPECT_EQ(std::wstring(cls), L"Button") << fields[i].Name;
                EXPECT_EQ(::SendMessageW(control, BM_GETCHECK, 0, 0),
                          std::string(fields[i].Default) == "1" ? BST_CHECKED : BST_UNCHECKED)
                    << fields[i].Name;
                break;
            case TSettingField::kChoice:
                EXPECT_EQ(std::wstring(cls), L"ComboBox") << fields[i].Name;
                EXPECT_EQ(Text(control), fields[i].Default) << fields[i].Name;
                EXPECT_EQ(::SendMessageW(control, CB_GETCOUNT, 0, 0),
                          static_cast<LRESULT>(tray::ChoicesOf(fields[i]).size()));
                break;
            default:
                EXPECT_EQ(std::wstring(cls), L"Edit") << fields[i].Name;
                EXPECT_EQ(Text(control), i == 0 ? "45" : "") << fields[i].Name;
                break;
        }
        EXPECT_EQ(::GetDlgItem(adv, IDC_ADV_BROWSE + row) != nullptr, fields[i].Field == TSettingField::kFile)
            << fields[i].Name;
        EXPECT_TRUE(::IsWindowVisible(control)) << fields[i].Name;
    }
    const auto edit = [&](const std::string& name) {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (name == fields[i].Name) return ::GetDlgItem(adv, IDC_ADV_EDIT + static_cast<int>(i));
        return HWND{};
    };

    // A text the reader refuses: its message, and the dialog stays.
    SetText(edit("ConnectTimeout"), "86401");
    SetText(edit("ClientAllowList"), "192.0.2.0/24 nowhere");
    Press(adv, IDOK);
    // The message names the field by its label.
    EXPECT_EQ(
        p.DismissMessageBox("Tarnwick"),
        "Invalid Connect timeout (s) \"86401\": the value must be a whole number of seconds from 1 to 86400");
    EXPECT_TRUE(::IsWindowVisible(adv));
    SetText(edit("ConnectTimeout"), "60");
    Press(adv, IDOK);
    EXPECT_NE(p.DismissMessageBox("Tarnwick").find("Invalid Allowed clients entry \"nowhere\""),
              std::string::npos);
    SetText(edit("ClientAllowList"), "127.0.0.0/8");
    // Blanks around a text are not kept; a check box and a drop-down
    // changed give their texts, and those left alone store nothing.
    SetText(edit("MaxConnections"), " 5 ");
    ::SendMessageW(edit("ConnectionLog"), BM_SETCHECK, BST_UNCHECKED, 0);
    ::SendMessageW(edit("UpstreamStartTls"), CB_SETCURSEL, 2, 0);
    Press(adv, IDOK);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(adv); }));
    // Nothing is stored before the settings dialog's OK.
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "ConnectTimeout"), "45");
    Press(dlg, IDOK);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(dlg); }));
    EXPECT_TRUE(WaitUntil([&] { return RegText(HKEY_LOCAL_MACHINE, kSettings, "ConnectTimeout") == "60"; }));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "ClientAllowList"), "127.0.0.0/8");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "MaxConnections"), "5");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "ConnectionLog"), "0");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "UpstreamStartTls"), "require");
    // Untouched rows stay unset.
    for (const char* name : {"LoginTimeout", "StandardReplies", "TlsVerify"})
        EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, name), "(absent)") << name;
    EXPECT_TRUE(WaitUntil([&] { return Greets(port_); }));

    // Cancel in the settings dialog drops what the Advanced dialog took.
    dlg = OpenSettings();
    ASSERT_TRUE(dlg);
    Press(dlg, IDC_BTN_ADVANCED);
    adv = p.WaitDialog("Advanced Settings");
    ASSERT_TRUE(adv);
    EXPECT_EQ(Text(edit("ConnectTimeout")), "60");
    SetText(edit("ConnectTimeout"), "");
    Press(adv, IDOK);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(adv); }));
    Press(dlg, IDCANCEL);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(dlg); }));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "ConnectTimeout"), "60");
}

// The logical DPI of the session, set as the display settings do, for
// programs started from now on; the old value comes back when the object
// goes. The test's own thread is made DPI aware meanwhile, so that it reads
// the program's windows in their real pixels rather than mapped to 96 DPI.
class ScreenDpi {
public:
    explicit ScreenDpi(DWORD dpi) : saved_(HKEY_CURRENT_USER, kDesktop, "LogPixels") {
        ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", REG_DWORD, &dpi,
                          sizeof dpi);
        if (set_) old_ = set_(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));  // per monitor, v2
    }
    ~ScreenDpi() {
        if (set_ && old_) set_(old_);
    }
    ScreenDpi(const ScreenDpi&) = delete;
    ScreenDpi& operator=(const ScreenDpi&) = delete;

private:
    using SetContext = HANDLE(WINAPI*)(HANDLE);
    static constexpr const char* kDesktop = "Control Panel\\Desktop";
    SavedRegValue saved_;
    SetContext set_ = reinterpret_cast<SetContext>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
    HANDLE old_ = nullptr;
};

TEST_F(TrayTest, At144DpiTheSettingsLayoutScalesAndTheAboutBoxKeepsItsPixels) {
    ScreenDpi dpi(144);
    TrayProgram& p = Start();
    ASSERT_TRUE(p.Started());
    HWND dlg = OpenSettings();
    ASSERT_TRUE(dlg);
    RECT client{};
    ::GetClientRect(dlg, &client);
    EXPECT_EQ(client.right, 342);
    EXPECT_EQ(client.bottom, 125);
    const RECT port = ClientRectOf(dlg, IDC_EDT_PORT);
    EXPECT_EQ(port.right - port.left, 60);
    EXPECT_EQ(port.left, 272);
    const RECT label = ClientRectOf(dlg, IDC_LABEL1);
    EXPECT_LE(label.right, port.left) << "the label runs into its field";

    // The widest port fits its field: with the caret at its end the field
    // has not scrolled, and its first digit is inside.
    HWND portEdit = ::GetDlgItem(dlg, IDC_EDT_PORT);
    SetText(portEdit, "65535");
    DWORD_PTR first = 99, pos = 0;
    ::SendMessageTimeoutW(portEdit, EM_SETSEL, 5, 5, SMTO_ABORTIFHUNG, 3000, nullptr);
    ::SendMessageTimeoutW(portEdit, EM_GETFIRSTVISIBLELINE, 0, 0, SMTO_ABORTIFHUNG, 3000, &first);
    ::SendMessageTimeoutW(portEdit, EM_POSFROMCHAR, 0, 0, SMTO_ABORTIFHUNG, 3000, &pos);
    EXPECT_EQ(first, 0u);
    EXPECT_GE(static_cast<short>(LOWORD(pos)), 0);
    EXPECT_LT(static_cast<short>(LOWORD(pos)), 60);

    // Moved to a monitor at 96 DPI (the message as the system sends it,
    // without a suggested place): the designed 96-DPI layout.
    DWORD_PTR handled = 0;
    ::SendMessageTimeoutW(dlg, WM_DPICHANGED, MAKEWPARAM(96, 96), 0, SMTO_ABORTIFHUNG, 3000, &handled);
    ::GetClientRect(dlg, &client);
    EXPECT_EQ(client.right, 228);
    EXPECT_EQ(client.bottom, 83);
    EXPECT_EQ(ClientRectOf(dlg, IDC_EDT_PORT).left, 181);
    ::SendMessageTimeoutW(dlg, WM_DPICHANGED, MAKEWPARAM(144, 144), 0, SMTO_ABORTIFHUNG, 3000, &handled);
    ::GetClientRect(dlg, &client);
    EXPECT_EQ(client.right, 342);

    // The Advanced dialog's rows do not overlap at this size either.
    Press(dlg, IDC_BTN_ADVANCED);
    HWND adv = p.WaitDialog("Advanced Settings");
    ASSERT_TRUE(adv);
    for (int row = 0; row < static_cast<int>(tray::AdvancedFields().size()); ++row) {
        const RECT l = ClientRectOf(adv, IDC_ADV_LABEL + row), e = ClientRectOf(adv, IDC_ADV_EDIT + row),
                   h = ClientRectOf(adv, IDC_ADV_HINT + row);
        EXPECT_LE(l.right, e.left) << row;
        EXPECT_LE(e.right, h.left) << row;
        EXPECT_GE(e.bottom - e.top, 31) << row;
        if (row > 0) {
            EXPECT_GE(e.top, ClientRectOf(adv, IDC_ADV_EDIT + row - 1).bottom) << row;
        }
    }
    Press(adv, IDCANCEL);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(adv); }));
    Press(dlg, IDCANCEL);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(dlg); }));

    ASSERT_TRUE(p.Choose(kAboutItem));
    HWND about = p.WaitDialog("About Tarnwick");
    ASSERT_TRUE(about);
    ::GetClientRect(about, &client);
    EXPECT_EQ(client.right, 334);
    EXPECT_EQ(client.bottom, 130);
    ::PostMessageW(about, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(about); }));
}

// A tray started without administrator rights (as UAC starts programs: with
// the limited half of an administrator's token) runs the administrator's
// commands in an elevated copy of itself and takes up their results.
TEST_F(TrayTest, WithoutAdministratorRightsTheCommandsRunInElevatedCopies) {
    struct ServiceRemoved {
        ~ServiceRemoved() {
            RunCommand("sc stop TarnwickService");
            RunCommand("sc delete TarnwickService");
        }
    } removed;
    program_ = std::make_unique<TrayProgram>(TrayProgram::Rights::Limited);
    TrayProgram& p = *program_;
    ASSERT_TRUE(p.Started());
    ASSERT_EQ(p.WaitQuery(0, "Tarnwick running, 0 sessions"), "Tarnwick running, 0 sessions");

    // OK of the settings dialog: the copy saves, the proxy here moves.
    HWND dlg = OpenSettings();
    ASSERT_TRUE(dlg);
    const int newPort = UnusedPort();
    SetText(::GetDlgItem(dlg, IDC_EDT_PORT), std::to_string(newPort));
    SetText(::GetDlgItem(dlg, IDC_EDT_SEP), "%%");
    // An advanced value travels with them.
    Press(dlg, IDC_BTN_ADVANCED);
    HWND adv = p.WaitDialog("Advanced Settings");
    ASSERT_TRUE(adv);
    SetText(::GetDlgItem(adv, IDC_ADV_EDIT + 0), "45");  // ConnectTimeout, the first row
    Press(adv, IDOK);
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(adv); }));
    Press(dlg, IDOK);
    EXPECT_TRUE(WaitUntil(
        [&] { return RegText(HKEY_LOCAL_MACHINE, kSettings, "ListenPort") == std::to_string(newPort); }));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "UserHostSeparator"), "%%");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "ConnectTimeout"), "45");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kSettings, "LoginTimeout"), "(absent)");
    EXPECT_TRUE(WaitUntil([&] { return Greets(newPort); }));
    EXPECT_FALSE(Peer::Connect(port_).Valid());
    EXPECT_EQ(p.WaitQuery(2, "attached"), "attached");

    // Install (the third item): the copy installs and starts the service,
    // which takes the port over.
    ASSERT_TRUE(p.Choose(3));
    EXPECT_EQ(DismissAnyMessageBox("Information"), "Service installed successfully");
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick running as service"), "Tarnwick running as service");
    EXPECT_TRUE(WaitUntil([&] { return Greets(newPort); }));
    // Stop (the fourth), then uninstall (the third): the proxy comes back here.
    ASSERT_TRUE(p.Choose(4));
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick service stopped"), "Tarnwick service stopped");
    ASSERT_TRUE(p.Choose(3));
    EXPECT_EQ(DismissAnyMessageBox("Information"), "Service uninstalled successfully");
    EXPECT_EQ(p.WaitQuery(0, "Tarnwick running, 0 sessions"), "Tarnwick running, 0 sessions");
    EXPECT_TRUE(WaitUntil([&] { return Greets(newPort); }));
}

// What a test changes in the registry comes back as it was: a value with
// its type, a value that was absent, keys that did not exist.
TEST(SavedRegValue, PutsBackTypeAndBytesOrAbsence) {
    const std::string base = "Software\\Brindlecote\\TarnwickRestoreCheck";
    RegDeleteTree(HKEY_CURRENT_USER, base, kNativeView);
    HKEY key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Brindlecote\\TarnwickRestoreCheck\\kept", 0,
                                nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t expand[] = L"%TEMP%\\x";
    ::RegSetValueExW(key, L"typed", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand), sizeof expand);
    ::RegCloseKey(key);
    const std::string kept = base + "\\kept";
    {
        SavedRegValue typed(HKEY_CURRENT_USER, kept, "typed", kNativeView);
        SavedRegValue absent(HKEY_CURRENT_USER, kept, "absent", kNativeView);
        SavedRegValue newKeys(HKEY_CURRENT_USER, base + "\\new\\deeper", "", kNativeView);
        RegPut(HKEY_CURRENT_USER, kept, "typed", "changed", kNativeView);
        RegPut(HKEY_CURRENT_USER, kept, "absent", "now here", kNativeView);
        RegPut(HKEY_CURRENT_USER, base + "\\new\\deeper", "", "made", kNativeView);
        ASSERT_EQ(RegText(HKEY_CURRENT_USER, base + "\\new\\deeper", "", kNativeView), "made");
    }
    wchar_t data[64] = {};
    DWORD type = 0, size = sizeof data;
    ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Brindlecote\\TarnwickRestoreCheck\\kept",
                             L"typed", RRF_RT_ANY | RRF_NOEXPAND, &type, data, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(std::wstring(data), expand);
    EXPECT_EQ(RegText(HKEY_CURRENT_USER, kept, "absent", kNativeView), "(absent)");
    EXPECT_NE(::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Brindlecote\\TarnwickRestoreCheck\\new", 0,
                              KEY_READ, &key),
              ERROR_SUCCESS)
        << "a key the test made is still there";
    RegDeleteTree(HKEY_CURRENT_USER, base, kNativeView);
}

}  // namespace
