// The installed service reports a failure inside its running proxy server
// (a newsreader resetting its connection in the middle of the relay) in
// the event log, as one entry without the login's secrets. Wine shows
// event-log errors only as err:eventlog lines in its session's log, so the
// check needs that log (the test command provides it).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "service/ScHandle.h"
#include "service/ServiceControl.h"
#include "support/loopback.h"

using testing_support::Peer;
using testing_support::PeerListener;
using testing_support::UnusedPort;

namespace {

constexpr const wchar_t* kSettingsSubkey = L"Software\\Brindlecote\\Tarnwick\\Settings";
constexpr const wchar_t* kEventSources = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// A path of the build machine as Windows programs see it (drive Z: under Wine).
std::string WindowsPath(std::string path) {
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (auto& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void SetListenPort(int port) {
    HKEY key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsSubkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    const std::wstring text = std::to_wstring(port);
    ::RegSetValueExW(key, L"ListenPort", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
}

DWORD ServiceState() {
    SERVICE_STATUS_PROCESS s{};
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle svc(scm ? ::OpenServiceW(scm.get(), kServiceName, SERVICE_QUERY_STATUS) : nullptr);
    DWORD needed = 0;
    if (svc) ::QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed);
    return s.dwCurrentState;
}

// The Service Control Manager has no notification Wine implements: its
// state is asked until it is the one wanted or the time has passed.
bool WaitState(DWORD state, int timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    do {
        if (ServiceState() == state) return true;
        ::Sleep(50);
    } while (::GetTickCount64() < deadline);
    return false;
}

void RemoveService() {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return;
    {
        ScHandle svc(::OpenServiceW(scm.get(), kServiceName, SERVICE_ALL_ACCESS));
        if (!svc) return;
        SERVICE_STATUS status{};
        ::ControlService(svc.get(), SERVICE_CONTROL_STOP, &status);
        WaitState(SERVICE_STOPPED, 10000);
        ::DeleteService(svc.get());
    }
    for (int i = 0; i < 100; ++i) {
        ScHandle svc(::OpenServiceW(scm.get(), kServiceName, SERVICE_QUERY_STATUS));
        if (!svc) return;
        ::Sleep(50);
    }
}

// Runs the program with "/install /silent" to its end; whether it ended.
bool InstallSilently() {
    std::wstring commandLine = L"\"" + Wide(WindowsPath(TARNWICK_EXE)) + L"\" /install /silent";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    ::CloseHandle(pi.hThread);
    const bool ended = ::WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0;
    if (!ended) ::TerminateProcess(pi.hProcess, 99);
    ::CloseHandle(pi.hProcess);
    return ended && ServiceInstalled();
}

std::string SessionLog() {
    const char* path = std::getenv("TARNWICK_WINE_SESSION_LOG");
    return path && *path ? WindowsPath(path) : std::string();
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

class ServiceErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveService();
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsSubkey);
    }
    void TearDown() override {
        RemoveService();
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsSubkey);
        const std::string exe = WindowsPath(TARNWICK_EXE);
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kEventSources) + kServiceName).c_str());
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                        (std::wstring(kEventSources) + Wide(exe.substr(exe.find_last_of('\\') + 1))).c_str());
    }
};

TEST_F(ServiceErrorsTest, ResetInTheRelayGoesToTheEventLog) {
    const std::string log = SessionLog();
    if (log.empty()) GTEST_SKIP() << "no Wine session log: the event log cannot be observed";
    const int port = UnusedPort();
    SetListenPort(port);
    ASSERT_TRUE(InstallSilently());
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle svc(scm ? ::OpenServiceW(scm.get(), kServiceName, SERVICE_START) : nullptr);
    ASSERT_TRUE(svc && ::StartServiceW(svc.get(), 0, nullptr));
    ASSERT_TRUE(WaitState(SERVICE_RUNNING, 10000));
    const std::streamoff before = FileSize(log);

    PeerListener news;
    Peer reader = Peer::Connect(port);
    ASSERT_TRUE(reader.Valid());
    ASSERT_EQ(reader.RecvLine(), "200 +OK Tarnwick ready\r\n");
    ASSERT_TRUE(reader.Send("AUTHINFO USER alice#127.0.0.1:" + std::to_string(news.Port()) + "\r\n"));
    Peer server = news.Accept(10000);
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send("200 news ready\r\n"));
    ASSERT_EQ(server.RecvLine(), "AUTHINFO USER alice\r\n");
    ASSERT_TRUE(server.Send("381 more\r\n"));
    ASSERT_EQ(reader.RecvLine(), "381 more\r\n");
    ASSERT_TRUE(reader.Send("AUTHINFO PASS hunter2\r\n"));
    ASSERT_EQ(server.RecvLine(), "AUTHINFO PASS hunter2\r\n");
    reader.Reset();
    // The entry is written before the relay closes its upstream side; the
    // session's log may take a moment to show it.
    ASSERT_TRUE(server.WaitClosed(30000));
    const std::string entry =
        "err:eventlog:ReportEventW L\"connection error: [EIdSocketError] Socket Error # 10054 Connection reset by "
        "peer.\"";
    std::string text;
    for (int i = 0; i < 100 && text.find(entry) == std::string::npos; ++i) {
        if (i) ::Sleep(50);
        text = ReadFrom(log, before);
    }
    EXPECT_NE(text.find(entry), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_TRUE(Peer::Connect(port).Valid()) << "the service goes on";
}

}  // namespace
