// The program as a Windows service, end to end: the real program installed
// in the real Service Control Manager, started and stopped there, serving
// newsreaders over loopback; its dialogs read and dismissed through the
// Win32 API; its message table loaded from the executable. The tests share
// one service name, so ctest runs them one at a time (RESOURCE_LOCK), and
// each leaves the service stopped and deleted.
#include <gtest/gtest.h>

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/DMProxy.h"
#include "service/EventLog.h"
#include "service/FirewallRule.h"
#include "service/ScHandle.h"
#include "service/ServiceApplication.h"
#include "service/ServiceControl.h"
#include "service/TarnwickService.h"
#include "support/loopback.h"
#include "support/wait.h"

using testing_support::kGreeting;
using testing_support::kSettleMs;
using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::UnusedPort;
using testing_support::WaitUntil;

namespace {

constexpr const wchar_t* kSettingsSubkey = L"Software\\Brindlecote\\Tarnwick\\Settings";
// The program keeps its settings in the 32-bit view of the registry.
constexpr REGSAM kSettingsView = KEY_WOW64_32KEY;
constexpr const wchar_t* kEventSources = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// ---- helpers -------------------------------------------------------------------

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string Narrow(const std::wstring& w) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// A path of the build machine as the Windows programs see it: the root of
// the Unix file system is drive Z: under Wine. Windows paths stay as they are.
std::wstring WindowsPath(const std::string& path) {
    std::wstring w = Widen(path);
    if (!w.empty() && w[0] == L'/') w = L"Z:" + w;
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    return w;
}

std::wstring ProgramPath() { return WindowsPath(TARNWICK_EXE); }

std::wstring ProgramFileName() {
    const std::wstring path = ProgramPath();
    return path.substr(path.find_last_of(L'\\') + 1);
}

// The system's text for an error code without its line break.
std::string SystemText(DWORD code) {
    wchar_t buf[512] = {};
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                               buf, 512, nullptr);
    std::wstring w(buf, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    return Narrow(w);
}

void SetListenPort(int port) {
    HKEY key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsSubkey, 0, nullptr, 0,
                                KEY_SET_VALUE | kSettingsView, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring text = std::to_wstring(port);
    ::RegSetValueExW(key, L"ListenPort", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    // The news server fixture runs on this machine, which the proxy refuses
    // to reach unless told to.
    const std::wstring targets = L"127.0.0.1";
    ::RegSetValueExW(key, L"TargetAllowList", 0, REG_SZ, reinterpret_cast<const BYTE*>(targets.c_str()),
                     static_cast<DWORD>((targets.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
}

void SetSetting(const wchar_t* name, const std::wstring& value) {
    HKEY key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsSubkey, 0, nullptr, 0,
                                KEY_SET_VALUE | kSettingsView, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
}

void ClearSetting(const wchar_t* name) {
    HKEY key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsSubkey, 0, KEY_SET_VALUE | kSettingsView, &key) !=
        ERROR_SUCCESS)
        return;
    ::RegDeleteValueW(key, name);
    ::RegCloseKey(key);
}

void DeleteSettings() {
    HKEY key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsSubkey, 0,
                        DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | kSettingsView,
                        &key) != ERROR_SUCCESS)
        return;
    ::RegDeleteTreeW(key, nullptr);
    ::RegCloseKey(key);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kSettingsSubkey, kSettingsView, 0);
}

bool KeyExists(const std::wstring& path) {
    HKEY key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    ::RegCloseKey(key);
    return true;
}

std::wstring ReadString(const std::wstring& path, const wchar_t* name) {
    wchar_t buf[1024] = {};
    DWORD size = sizeof buf - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name,
                       RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf,
                       &size) != ERROR_SUCCESS)
        return L"<missing>";
    return buf;
}

// ---- message dialogs of a child process ----------------------------------------------

struct Dialog {
    std::string caption;
    std::string text;
};

struct FindContext {
    DWORD pid;
    const std::vector<HWND>& taken;
    HWND found;
};

BOOL CALLBACK FindDialogOf(HWND window, LPARAM param) {
    auto* ctx = reinterpret_cast<FindContext*>(param);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    wchar_t cls[64] = {};
    ::GetClassNameW(window, cls, 64);
    if (pid == ctx->pid && std::wstring(cls) == L"#32770" && ::IsWindowVisible(window) &&
        std::find(ctx->taken.begin(), ctx->taken.end(), window) == ctx->taken.end()) {
        ctx->found = window;
        return FALSE;
    }
    return TRUE;
}

std::string WindowText(HWND window) {
    wchar_t buf[2048] = {};
    DWORD_PTR n = 0;
    ::SendMessageTimeoutW(window, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000,
                          &n);
    return Narrow(buf);
}

// Reads a message dialog of the process that is not among those taken
// already, and presses its OK button.
bool TakeDialog(DWORD pid, std::vector<HWND>& taken, Dialog& dialog) {
    FindContext ctx{pid, taken, nullptr};
    ::EnumWindows(FindDialogOf, reinterpret_cast<LPARAM>(&ctx));
    if (!ctx.found) return false;
    dialog.caption = WindowText(ctx.found);
    // The static text of a message box; a box found while it is being
    // built may not have it yet.
    WaitUntil([&] { return !(dialog.text = WindowText(::GetDlgItem(ctx.found, 0xFFFF))).empty(); });
    HWND ok = ::GetDlgItem(ctx.found, IDOK);
    ::PostMessageW(ctx.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    taken.push_back(ctx.found);
    return true;
}

// One run of the program to its end.
struct ProgramRun {
    DWORD exitCode = STILL_ACTIVE;
    bool ended = false;
    std::vector<Dialog> dialogs;
};

// Runs the program with the arguments until it ends, answering each
// message dialog it shows with OK; never longer than the time given (the
// process is then killed).
ProgramRun RunProgram(const std::wstring& args, int timeoutMs = kSettleMs) {
    ProgramRun run;
    std::wstring commandLine = L"\"" + ProgramPath() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi)) {
        ADD_FAILURE() << "CreateProcess failed: " << ::GetLastError();
        return run;
    }
    ::CloseHandle(pi.hThread);
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    std::vector<HWND> taken;
    while (::GetTickCount64() < deadline) {
        if (::WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) {
            run.ended = true;
            break;
        }
        Dialog d;
        if (TakeDialog(pi.dwProcessId, taken, d)) run.dialogs.push_back(d);
    }
    if (!run.ended) {
        ::TerminateProcess(pi.hProcess, 99);
        ::WaitForSingleObject(pi.hProcess, 5000);
    }
    ::GetExitCodeProcess(pi.hProcess, &run.exitCode);
    ::CloseHandle(pi.hProcess);
    return run;
}

// ---- the Service Control Manager ---------------------------------------------------------

SERVICE_STATUS_PROCESS QueryStatus() {
    SERVICE_STATUS_PROCESS s{};
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return s;
    ScHandle svc(::OpenServiceW(scm.get(), kServiceName, SERVICE_QUERY_STATUS));
    if (!svc) return s;
    DWORD needed = 0;
    ::QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed);
    return s;
}

bool WaitState(DWORD state, int timeoutMs = kSettleMs) {
    return WaitUntil([&] { return QueryStatus().dwCurrentState == state; }, timeoutMs);
}

bool StartTheService() {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle svc(scm ? ::OpenServiceW(scm.get(), kServiceName, SERVICE_START) : nullptr);
    return svc && ::StartServiceW(svc.get(), 0, nullptr);
}

// Stops and deletes the service if it exists, and waits until it is gone.
void RemoveService() {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return;
    {
        ScHandle svc(::OpenServiceW(scm.get(), kServiceName, SERVICE_ALL_ACCESS));
        if (!svc) return;
        SERVICE_STATUS status{};
        ::ControlService(svc.get(), SERVICE_CONTROL_STOP, &status);
        WaitState(SERVICE_STOPPED);
        ::DeleteService(svc.get());
    }
    WaitUntil([&] { return !ScHandle(::OpenServiceW(scm.get(), kServiceName, SERVICE_QUERY_STATUS)); });
}

// A newsreader logs in through the proxy on `port` to the news server
// fixture and the two talk through the relay.
void LogInAndRelay(int port) {
    PeerListener news;
    ASSERT_GT(news.Port(), 0);
    Peer reader = Peer::Connect(port);
    ASSERT_TRUE(reader.Valid()) << "nothing listens on " << port;
    EXPECT_EQ(reader.RecvLine(), kGreeting);
    ASSERT_TRUE(reader.Send("AUTHINFO USER alice#127.0.0.1:" + std::to_string(news.Port()) + "\r\n"));
    Peer server = news.Accept();
    ASSERT_TRUE(server.Valid()) << "the proxy did not connect upstream";
    ASSERT_TRUE(server.Send("200 news.example ready\r\n"));
    EXPECT_EQ(server.RecvLine(), "AUTHINFO USER alice\r\n");
    ASSERT_TRUE(server.Send("381 PASS required\r\n"));
    EXPECT_EQ(reader.RecvLine(), "381 PASS required\r\n");
    ASSERT_TRUE(reader.Send("AUTHINFO PASS secret\r\n"));
    EXPECT_EQ(server.RecvLine(), "AUTHINFO PASS secret\r\n");
    ASSERT_TRUE(server.Send("281 Ok\r\n"));
    EXPECT_EQ(reader.RecvLine(), "281 Ok\r\n");
}

bool Listens(int port) { return Peer::Connect(port).Valid(); }

// The Wine session's log, where the service's event-log errors appear;
// empty when the tests do not run in such a session.
std::string SessionLogPath() {
    const char* path = std::getenv("TARNWICK_WINE_SESSION_LOG");
    return path && *path ? Narrow(WindowsPath(path)) : std::string();
}

std::string ReadFrom(const std::string& path, std::streamoff offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::streamoff FileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveService();
        DeleteSettings();
    }
    void TearDown() override {
        RemoveService();
        DeleteSettings();
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kEventSources) + kServiceName).c_str());
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kEventSources) + ProgramFileName()).c_str());
    }
    void InstallSilently() {
        ProgramRun run = RunProgram(L"/install /silent");
        ASSERT_TRUE(run.ended);
        ASSERT_TRUE(run.dialogs.empty()) << run.dialogs[0].caption << ": " << run.dialogs[0].text;
        ASSERT_TRUE(ServiceInstalled());
    }
};

// ---- the message table -----------------------------------------------------------

TEST(MessageTable, EventIdentifierZeroShowsTheEntrysOwnText) {
    HMODULE module = ::LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << ::GetLastError();
    for (const wchar_t* text : {L"Could not bind socket. Address and port are already in use.",
                                L"Socket Error # 10048\r\nAddress already in use.", L"100% sure"}) {
        const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text)};
        wchar_t buf[512] = {};
        const DWORD n =
            ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, 0, 0, buf,
                             512, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
        EXPECT_EQ(std::wstring(buf, n), text);
    }
    ::FreeLibrary(module);
}

// Each kind of entry has its own identifier, whose text in the program's
// table names what the inserts say, and whose severity gives the entry's type.
TEST(MessageTable, EachKindOfEntryHasItsIdentifierTextAndType) {
    HMODULE module = ::LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << ::GetLastError();
    struct Case {
        DWORD id;
        WORD type;
        std::vector<std::wstring> inserts;
        std::wstring text;
    };
    const Case cases[] = {
        {TARNWICK_EVENT_STARTED,
         EVENTLOG_INFORMATION_TYPE,
         {L"119", L"every address"},
         L"The proxy started: it listens on port 119 of every address."},
        {TARNWICK_EVENT_STOPPED, EVENTLOG_INFORMATION_TYPE, {}, L"The proxy stopped."},
        {TARNWICK_EVENT_LISTEN_FAILED,
         EVENTLOG_ERROR_TYPE,
         {L"119", L"192.0.2.1", L"Socket Error # 10049: Cannot assign requested address."},
         L"The proxy did not start: it cannot listen on port 119 of 192.0.2.1. Socket Error # 10049: Cannot "
         L"assign requested address."},
        {TARNWICK_EVENT_SETTING_ERROR,
         EVENTLOG_ERROR_TYPE,
         {L"MaxConnections", L"Invalid MaxConnections"},
         L"The proxy did not start: the setting MaxConnections is wrong. Invalid MaxConnections"},
        {TARNWICK_EVENT_APPLY_SETTING_ERROR,
         EVENTLOG_ERROR_TYPE,
         {L"ListenPort", L"Invalid ListenPort"},
         L"The settings were not applied: the setting ListenPort is wrong. Invalid ListenPort"},
        {TARNWICK_EVENT_START_FAILED,
         EVENTLOG_ERROR_TYPE,
         {L"100% odd"},
         L"The proxy did not start. 100% odd"},
        {TARNWICK_EVENT_SERVER_ERROR, EVENTLOG_ERROR_TYPE, {L"accept failed"}, L"accept failed"},
        {TARNWICK_EVENT_WARNING, EVENTLOG_WARNING_TYPE, {L"no rule"}, L"no rule"},
        {TARNWICK_EVENT_SERVICE_ERROR, EVENTLOG_ERROR_TYPE, {L"no dispatcher"}, L"no dispatcher"},
        {TARNWICK_EVENT_NOTE, EVENTLOG_INFORMATION_TYPE, {L"note"}, L"note"},
    };
    std::vector<DWORD> shown;  // the identifiers as Event Viewer shows them
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        std::vector<DWORD_PTR> args;
        for (const std::wstring& insert : c.inserts)
            args.push_back(reinterpret_cast<DWORD_PTR>(insert.c_str()));
        wchar_t buf[1024] = {};
        const DWORD n =
            ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, c.id, 0,
                             buf, 1024, args.empty() ? nullptr : reinterpret_cast<va_list*>(args.data()));
        EXPECT_EQ(std::wstring(buf, n), c.text);
        // This program's own table gives the same text.
        EXPECT_EQ(svc::EventText(c.id, c.inserts), c.text);
        EXPECT_EQ(svc::EventType(c.id), c.type);
        shown.push_back(c.id & 0xFFFF);
    }
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end()) << "two kinds share an identifier";
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 0u), 0) << "identifier 0 is the old catch-all";
    ::FreeLibrary(module);
}

// ---- the application window --------------------------------------------------------

// The end of a session (logoff, shutdown) is answered and marked handled by
// the application's hidden window: it posts no quit, so the message loop of
// the service process goes on.
TEST(ServiceApplicationWindow, EndOfSessionNeverEndsTheMessageLoop) {
    ServiceApplication.Initialize();
    HWND window = ServiceApplication.Handle();
    if (!window) GTEST_SKIP() << "no desktop: the window cannot be created";
    EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_EQ(::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF), 0);
    EXPECT_EQ(::SendMessageW(window, WM_ENDSESSION, TRUE, 0), 0);
    MSG msg;
    EXPECT_FALSE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "a quit was posted";
    EXPECT_TRUE(::IsWindow(window));
}

// ---- install, serve, stop, uninstall ---------------------------------------------------

TEST_F(ServiceTest, InstallsServesStopsAndUninstalls) {
    const int port = UnusedPort();
    SetListenPort(port);
    InstallSilently();

    {
        SCOPED_TRACE("configuration");
        ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        ScHandle svc(::OpenServiceW(scm.get(), kServiceName, SERVICE_QUERY_CONFIG));
        ASSERT_TRUE(svc);
        alignas(QUERY_SERVICE_CONFIGW) BYTE buf[8192];
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf);
        DWORD needed = 0;
        ASSERT_TRUE(::QueryServiceConfigW(svc.get(), config, sizeof buf, &needed)) << ::GetLastError();
        EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
        EXPECT_EQ(std::wstring(config->lpBinaryPathName), L"\"" + ProgramPath() + L"\" -svc");
        EXPECT_EQ(std::wstring(config->lpServiceStartName), L"LocalSystem");
        EXPECT_EQ(std::wstring(config->lpDisplayName), L"Tarnwick Service");
        EXPECT_EQ(std::wstring(config->lpDependencies ? config->lpDependencies : L""), L"");
        EXPECT_EQ(std::wstring(config->lpLoadOrderGroup ? config->lpLoadOrderGroup : L""), L"");
    }
    {
        SCOPED_TRACE("description and recovery");
        ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        ScHandle svc(::OpenServiceW(scm.get(), kServiceName, SERVICE_QUERY_CONFIG));
        ASSERT_TRUE(svc);
        alignas(SERVICE_FAILURE_ACTIONSW) BYTE buf[8192];
        DWORD needed = 0;
        ASSERT_TRUE(::QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, buf, sizeof buf, &needed));
        const wchar_t* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf)->lpDescription;
        EXPECT_NE(std::wstring(description ? description : L"").find(L"newsreaders"), std::wstring::npos);
        // Wine takes the recovery actions without storing them and cannot
        // report them (ERROR_INVALID_LEVEL); Windows reports them.
        if (::QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buf, sizeof buf, &needed)) {
            const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf);
            EXPECT_EQ(failure->dwResetPeriod, 86400u);
            ASSERT_EQ(failure->cActions, 3u);
            for (DWORD i = 0; i < failure->cActions; ++i) {
                EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
                EXPECT_EQ(failure->lpsaActions[i].Delay, 60000u) << i;
            }
        } else {
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
        }
        // A start that fails and says so counts as a failure too.
        if (::QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, buf, sizeof buf, &needed))
            EXPECT_TRUE(
                reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buf)->fFailureActionsOnNonCrashFailures);
        else
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    }
    {
        SCOPED_TRACE("event sources");
        for (const std::wstring& source : {std::wstring(kServiceName), ProgramFileName()}) {
            EXPECT_EQ(ReadString(kEventSources + source, L"EventMessageFile"), ProgramPath())
                << Narrow(source);
            DWORD types = 0, size = sizeof types;
            EXPECT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, (kEventSources + source).c_str(), L"TypesSupported",
                                     RRF_RT_REG_DWORD, nullptr, &types, &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(types, 7u);
        }
    }

    EXPECT_FALSE(Listens(port)) << "the installing process has ended";
    ASSERT_TRUE(StartTheService());
    ASSERT_TRUE(WaitState(SERVICE_RUNNING)) << "state " << QueryStatus().dwCurrentState;
    const SERVICE_STATUS_PROCESS running = QueryStatus();
    // A change of settings is a control of its own (applied in place).
    EXPECT_EQ(running.dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE));
    EXPECT_EQ(running.dwWaitHint, 5000u);
    EXPECT_EQ(running.dwWin32ExitCode, 0u);
    EXPECT_EQ(running.dwServiceSpecificExitCode, 0u);
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId);
    ASSERT_NE(process, nullptr);

    LogInAndRelay(port);

    ASSERT_TRUE(SetServiceRunning(false));
    EXPECT_TRUE(WaitState(SERVICE_STOPPED)) << "state " << QueryStatus().dwCurrentState;
    EXPECT_EQ(::WaitForSingleObject(process, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the process ended";
    ::CloseHandle(process);
    EXPECT_EQ(QueryStatus().dwWin32ExitCode, 0u);
    EXPECT_FALSE(Listens(port));

    ProgramRun run = RunProgram(L"-UNINSTALL -Silent");
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(run.dialogs.empty());
    EXPECT_FALSE(ServiceInstalled());
    EXPECT_FALSE(KeyExists(kEventSources + std::wstring(kServiceName)));
    EXPECT_FALSE(KeyExists(kEventSources + ProgramFileName()));
}

// ---- the firewall rule -------------------------------------------------------------

// The rule of a name: whether the firewall reports it, its program, ports
// and profiles. Gives false when the firewall cannot report rules at all.
bool FindFirewallRule(const std::wstring& name, bool& present, std::wstring& program,
                      std::wstring* ports = nullptr, long* profiles = nullptr) {
    present = false;
    INetFwPolicy2* policy = nullptr;
    if (FAILED(::CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(INetFwPolicy2), reinterpret_cast<void**>(&policy))))
        return false;
    INetFwRules* rules = nullptr;
    bool answered = false;
    if (SUCCEEDED(policy->get_Rules(&rules))) {
        BSTR bname = ::SysAllocString(name.c_str());
        INetFwRule* rule = nullptr;
        const HRESULT hr = rules->Item(bname, &rule);
        answered = hr != E_NOTIMPL;
        if (SUCCEEDED(hr) && rule) {
            present = true;
            BSTR app = nullptr;
            if (SUCCEEDED(rule->get_ApplicationName(&app)) && app) program = app;
            ::SysFreeString(app);
            BSTR local = nullptr;
            if (ports && SUCCEEDED(rule->get_LocalPorts(&local)) && local) *ports = local;
            ::SysFreeString(local);
            if (profiles) rule->get_Profiles(profiles);
            rule->Release();
        }
        ::SysFreeString(bname);
        rules->Release();
    }
    policy->Release();
    return answered;
}

// The rule that /install adds, as data (Wine's firewall keeps no rule to
// look at): TCP to the listening port of the program only, on the Domain
// and Private profiles; Public only with the switch.
TEST(FirewallRule, InstallCoversDomainAndPrivateOnTheListeningPortOnly) {
    const std::wstring program = L"C:\\Program Files\\Tarnwick\\tarnwick.exe";
    struct Case {
        std::vector<std::string> args;
        long profiles;
    };
    const Case cases[] = {
        {{"/install"}, kFirewallDomain | kFirewallPrivate},
        {{"/install", "/silent"}, kFirewallDomain | kFirewallPrivate},
        {{"/install", "/silent", "/publicnetworks"}, kFirewallDomain | kFirewallPrivate | kFirewallPublic},
        {{"-INSTALL", "-PublicNetworks"}, kFirewallDomain | kFirewallPrivate | kFirewallPublic},
        {{"/install", "/publicnetwork"}, kFirewallDomain | kFirewallPrivate},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        for (int port : {119, 8119, 65535}) {
            const TFirewallRule rule = InstallFirewallRule(c.args, program, port);
            EXPECT_EQ(rule.name, kFirewallRuleName);
            EXPECT_EQ(rule.program, program);
            EXPECT_EQ(rule.protocol, 6) << "TCP";
            EXPECT_EQ(rule.localPorts, std::to_wstring(port));
            EXPECT_EQ(rule.profiles, c.profiles);
        }
    }
}

TEST(FirewallRule, AddedForTheProgramReplacedOnReinstallAndRemoved) {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    const std::wstring name = L"Tarnwick test rule";
    std::string error;
    ASSERT_TRUE(AddFirewallRule(ServiceFirewallRule(name, L"C:\\Old\\tarnwick.exe", 119, true), error))
        << error;
    ASSERT_TRUE(AddFirewallRule(ServiceFirewallRule(name, ProgramPath(), 8119, false), error)) << error;
    bool present = false;
    std::wstring program, ports;
    long profiles = 0;
    const bool answered = FindFirewallRule(name, present, program, &ports, &profiles);
    // The port follows the proxy's; a rule of every profile is narrowed.
    ASSERT_TRUE(UpdateFirewallRule(name, 9119, error)) << error;
    std::wstring updatedPorts;
    FindFirewallRule(name, present, program, &updatedPorts);
    ASSERT_TRUE(RemoveFirewallRule(name, error)) << error;
    ASSERT_TRUE(RemoveFirewallRule(name, error)) << "removing an absent rule: " << error;
    ASSERT_TRUE(UpdateFirewallRule(name, 9119, error)) << "updating an absent rule: " << error;
    bool after = false;
    std::wstring ignored;
    FindFirewallRule(name, after, ignored);
    ::CoUninitialize();
    // Wine's firewall takes every call and keeps nothing.
    if (!answered) GTEST_SKIP() << "this firewall does not report its rules";
    EXPECT_TRUE(present);
    EXPECT_EQ(::_wcsicmp(program.c_str(), ProgramPath().c_str()), 0)
        << "the second add replaced the first: " << Narrow(program);
    EXPECT_EQ(ports, L"8119");
    EXPECT_EQ(profiles, kFirewallDomain | kFirewallPrivate);
    EXPECT_EQ(updatedPorts, L"9119");
    EXPECT_FALSE(after);
}

// ---- the registration's dialogs ------------------------------------------------------

TEST_F(ServiceTest, RegistrationReportsSuccessAndFailureInDialogs) {
    // Installing starts the proxy in the installing process as long as no
    // service is installed: it gets a port of its own.
    SetListenPort(UnusedPort());
    const std::string name = "Service \"Tarnwick Service\" failed to ";
    struct Case {
        const wchar_t* args;
        const char* caption;
        std::string text;
        bool installedAfter;
    };
    const Case cases[] = {
        {L"/install", "Information", "Service installed successfully", true},
        {L"/Install /x", "Error",
         name + "install with error: \"System Error.  Code: 1073.\r\n" + SystemText(1073) + "\"", true},
        {L"-uninstall", "Information", "Service uninstalled successfully", false},
        {L"/UNINSTALL", "Error",
         name + "uninstall with error: \"System Error.  Code: 1060.\r\n" + SystemText(1060) + "\"", false},
        {L"/install /uninstall /silent", nullptr, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.args));
        ProgramRun run = RunProgram(c.args);
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 0u);
        if (c.caption) {
            ASSERT_EQ(run.dialogs.size(), 1u);
            EXPECT_EQ(run.dialogs[0].caption, c.caption);
            EXPECT_EQ(run.dialogs[0].text, c.text);
        } else {
            EXPECT_TRUE(run.dialogs.empty());
        }
        EXPECT_EQ(ServiceInstalled(), c.installedAfter);
        // A failed installation leaves the service as it was.
        if (c.installedAfter) {
            EXPECT_EQ(ReadString(L"SYSTEM\\CurrentControlSet\\Services\\TarnwickService", L"ImagePath"),
                      L"\"" + ProgramPath() + L"\" -svc");
        }
    }
}

// ---- failures while serving -----------------------------------------------------------

// A start that fails stops at once (a service that kept retrying would stay
// in its start or running state) with the exit code of its kind, so that
// the manager records a failure; the event log names what failed, and the
// service leaves its reason where the tray reads it. The next start that
// succeeds clears the failure.
TEST_F(ServiceTest, AFailedStartStopsWithItsExitCodeAndSaysWhatFailed) {
    // Installed while the port is free: the installing process runs a proxy
    // of its own for a moment.
    SetListenPort(UnusedPort());
    InstallSilently();
    PeerListener taken;
    ASSERT_GT(taken.Port(), 0);
    const std::string port = std::to_string(taken.Port());
    const std::string log = SessionLogPath();

    struct Case {
        const char* name;
        std::vector<std::pair<const wchar_t*, std::wstring>> settings;
        DWORD exitCode;
        std::vector<std::string> reason;  // in the recorded reason and, each, in an entry
    };
    const Case cases[] = {
        {"port taken",
         {{L"ListenPort", Widen(port)}},
         kListenFailedExitCode,
         {port, "every address", "Could not bind socket"}},
        // An address of the documentation range: this machine has none.
        {"address the machine lacks",
         {{L"ListenPort", Widen(port)}, {L"ListenAddress", L"192.0.2.1"}},
         kListenFailedExitCode,
         {port, "192.0.2.1", "10049"}},
        {"setting wrong", {{L"MaxConnections", L"lots"}}, kSettingErrorExitCode, {"MaxConnections"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetListenPort(UnusedPort());
        for (const auto& [name, value] : c.settings) SetSetting(name, value);
        const std::streamoff before = log.empty() ? 0 : FileSize(log);

        ASSERT_TRUE(StartTheService());
        EXPECT_TRUE(WaitState(SERVICE_STOPPED)) << "state " << QueryStatus().dwCurrentState;
        EXPECT_EQ(QueryStatus().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(QueryStatus().dwServiceSpecificExitCode, c.exitCode);
        const std::string reason = ServiceFailureText();
        for (const std::string& part : c.reason) EXPECT_NE(reason.find(part), std::string::npos) << reason;

        ClearSetting(L"ListenAddress");
        ClearSetting(L"MaxConnections");
        if (log.empty()) continue;
        // Wine writes each insert of an entry on a line of its own.
        std::string text;
        WaitUntil([&] { return (text = ReadFrom(log, before)).find(c.reason.back()) != std::string::npos; });
        for (const std::string& part : c.reason) EXPECT_NE(text.find(part), std::string::npos) << text;
    }

    SetListenPort(UnusedPort());
    ASSERT_TRUE(StartTheService());
    ASSERT_TRUE(WaitState(SERVICE_RUNNING)) << "state " << QueryStatus().dwCurrentState;
    EXPECT_EQ(QueryStatus().dwWin32ExitCode, 0u);
    EXPECT_EQ(ServiceFailureText(), "");
    if (log.empty()) GTEST_SKIP() << "no Wine session log: the event log cannot be observed";
}

TEST_F(ServiceTest, RunningTheServiceByHandEnds) {
    // Not installed: the process starts the proxy itself, the dispatcher
    // cannot reach the Service Control Manager, the failure goes to the
    // event log and the process ends. Wine writes that entry to the
    // standard error of this test, where no test can read it.
    SetListenPort(UnusedPort());
    ProgramRun run = RunProgram(L"-svc", 30000);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(run.dialogs.empty());
    EXPECT_FALSE(ServiceInstalled());
}

// ---- the elevated copy ---------------------------------------------------------------

// A tray without administrator rights runs each administrator's command in
// an elevated copy of the program ("/elevated <action>"). The copy does that
// one thing, shows what the tray would show, and ends with 0 (done), 1
// (failed) or 2 (a command line it refuses: nothing done), never running a
// proxy of its own. Wine runs every program as an administrator, so the
// copy is started here directly.
TEST_F(ServiceTest, ElevatedCopyRunsOneActionAndEndsWithItsResult) {
    const int port = UnusedPort();
    const int newPort = UnusedPort();
    SetListenPort(port);
    const std::string portText = std::to_string(newPort);
    // "%%", and one advanced value: "ConnectTimeout=45".
    const std::wstring save =
        L"/elevated save " + Widen(portText) + L" 2525 436F6E6E65637454696D656F75743D3435";
    struct Case {
        std::wstring args;
        DWORD exitCode;
        std::vector<std::string> dialogs;
        DWORD stateAfter;        // 0: not installed
        bool onNewPort = false;  // the service then listens on the saved port
    };
    const std::string failedStart = "Starting service failed! Check access rights.";
    const std::string failedStop = "Stopping service failed! Check access rights.";
    const Case cases[] = {
        {L"/elevated start", 1, {failedStart}, 0},
        {L"/elevated install", 0, {"Service installed successfully"}, SERVICE_RUNNING},
        {L"/elevated start", 1, {failedStart}, SERVICE_RUNNING},
        {L"/elevated stop", 0, {}, SERVICE_STOPPED},
        {L"/elevated stop", 1, {failedStop}, SERVICE_STOPPED},
        // The save asks the service to apply the settings: a stopped one
        // stays stopped, and its next start takes them.
        {save, 0, {}, SERVICE_STOPPED},
        {L"/elevated start", 0, {}, SERVICE_RUNNING, true},
        {L"/elevated save 0 2525", 2, {}, SERVICE_RUNNING},
        {L"/elevated save 8119 \"x", 2, {}, SERVICE_RUNNING},
        // "ConnectTimeout=0": refused by the reader; nothing is written.
        {L"/elevated save 8119 2525 436F6E6E65637454696D656F75743D30", 2, {}, SERVICE_RUNNING},
        {L"/elevated uninstall /install", 2, {}, SERVICE_RUNNING},
        {L"/elevated", 2, {}, SERVICE_RUNNING},
        {L"-Elevated stop", 0, {}, SERVICE_STOPPED},
        {L"/elevated uninstall", 0, {"Service uninstalled successfully"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.args));
        const ProgramRun run = RunProgram(c.args);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, c.exitCode);
        std::vector<std::string> texts;
        for (const Dialog& d : run.dialogs) texts.push_back(d.text);
        EXPECT_EQ(texts, c.dialogs);
        if (c.stateAfter == 0) {
            EXPECT_FALSE(ServiceInstalled());
        } else {
            EXPECT_TRUE(WaitState(c.stateAfter))
                << "state " << QueryStatus().dwCurrentState << ", exit code " << QueryStatus().dwWin32ExitCode
                << ", ports " << port << " " << newPort;
        }
        if (c.args == save) {
            // Saved in the 32-bit view (below Wow6432Node for this 64-bit
            // program), and the service runs with it.
            const std::wstring raw = L"Software\\Wow6432Node\\Brindlecote\\Tarnwick\\Settings";
            HKEY key;
            ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, raw.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key),
                      ERROR_SUCCESS);
            wchar_t text[64] = {};
            DWORD size = sizeof text - sizeof(wchar_t);
            EXPECT_EQ(::RegGetValueW(key, nullptr, L"ListenPort", RRF_RT_REG_SZ, nullptr, text, &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(Narrow(text), portText);
            size = sizeof text - sizeof(wchar_t);
            EXPECT_EQ(::RegGetValueW(key, nullptr, L"UserHostSeparator", RRF_RT_REG_SZ, nullptr, text, &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(Narrow(text), "%%");
            size = sizeof text - sizeof(wchar_t);
            EXPECT_EQ(::RegGetValueW(key, nullptr, L"ConnectTimeout", RRF_RT_REG_SZ, nullptr, text, &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(Narrow(text), "45");
            ::RegCloseKey(key);
            EXPECT_FALSE(Listens(newPort)) << "the save started the service";
        }
        if (c.onNewPort) {
            EXPECT_TRUE(WaitUntil([&] { return Listens(newPort); }));
            EXPECT_FALSE(Listens(port));
        }
    }
    // The refused saves wrote nothing: what is stored is the one save done.
    HKEY key;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsSubkey, 0, KEY_READ | kSettingsView, &key),
              ERROR_SUCCESS);
    const std::pair<const wchar_t*, std::string> stored[] = {{L"ListenPort", portText},
                                                             {L"ConnectTimeout", "45"}};
    for (const auto& [name, expected] : stored) {
        wchar_t text[64] = {};
        DWORD size = sizeof text - sizeof(wchar_t);
        EXPECT_EQ(::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text, &size), ERROR_SUCCESS);
        EXPECT_EQ(Narrow(text), expected);
    }
    ::RegCloseKey(key);
}

// ---- the controller with the service installed ----------------------------------------------

// A change of settings reaches the running service as a control: the same
// service process takes the new port, and a session relaying through the
// old listener goes on. A service the administrator stopped stays stopped.
TEST_F(ServiceTest, ApplySettingsTakesTheNewPortInTheRunningServiceKeepingItsSessions) {
    const int oldPort = UnusedPort();
    SetListenPort(oldPort);
    InstallSilently();
    ASSERT_TRUE(StartTheService());
    ASSERT_TRUE(WaitState(SERVICE_RUNNING));
    ASSERT_TRUE(WaitUntil([&] { return Listens(oldPort); }));
    const DWORD oldPid = QueryStatus().dwProcessId;

    PeerListener news;
    Peer reader = Peer::Connect(oldPort);
    ASSERT_EQ(reader.RecvLine(), kGreeting);
    ASSERT_TRUE(reader.Send("AUTHINFO USER #127.0.0.1:" + std::to_string(news.Port()) + "\r\n"));
    Peer server = news.Accept();
    ASSERT_TRUE(server.Valid()) << "the proxy did not connect upstream";
    ASSERT_TRUE(server.Send("200 news.example ready\r\n"));
    ASSERT_EQ(reader.RecvLine(), "281 Accepted\r\n");

    const int newPort = UnusedPort();
    SetListenPort(newPort);
    TDMProxy proxy;
    proxy.DataModuleCreate();
    ASSERT_FALSE(proxy.LocalServer);
    proxy.ApplySettings();
    EXPECT_TRUE(WaitUntil([&] { return Listens(newPort); }));
    EXPECT_TRUE(WaitUntil([&] { return !Listens(oldPort); }));
    EXPECT_EQ(QueryStatus().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(QueryStatus().dwProcessId, oldPid) << "the same service process";
    ASSERT_TRUE(reader.Send("GROUP misc.test\r\n"));
    EXPECT_EQ(server.RecvLine(), "GROUP misc.test\r\n") << "the session goes on";
    ASSERT_TRUE(server.Send("211 1 1 1 misc.test\r\n"));
    EXPECT_EQ(reader.RecvLine(), "211 1 1 1 misc.test\r\n");
    LogInAndRelay(newPort);
    EXPECT_FALSE(proxy.Server) << "no proxy in this process";

    // A port another program holds: the service runs on with the settings
    // in force and leaves why for the tray, until the next good apply.
    EXPECT_EQ(ServiceFailureText(), "");
    PeerListener taken;
    SetListenPort(taken.Port());
    proxy.ApplySettings();
    const std::string why = "cannot listen on *:" + std::to_string(taken.Port()) + ": ";
    std::string reason;
    EXPECT_TRUE(WaitUntil([&] { return (reason = ServiceFailureText()).rfind(why, 0) == 0; })) << reason;
    EXPECT_EQ(QueryStatus().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(Listens(newPort));
    SetListenPort(newPort);
    proxy.ApplySettings();
    EXPECT_TRUE(WaitUntil([&] { return ServiceFailureText().empty(); })) << ServiceFailureText();
    EXPECT_TRUE(Listens(newPort));

    ASSERT_TRUE(SetServiceRunning(false));
    ASSERT_TRUE(WaitState(SERVICE_STOPPED));
    proxy.ApplySettings();
    EXPECT_EQ(QueryStatus().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << "an apply starts nothing";
    EXPECT_FALSE(Listens(newPort));
    proxy.DataModuleDestroy();
}

}  // namespace
