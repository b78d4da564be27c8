// Windows only: the settings in the real registry, checked from outside
// the program with reg.exe, and the service queries against a real service
// registered with sc.exe (tests run in a private Wine prefix or on a test
// machine, where the program's key and service name are free to use).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "control/DMProxy.h"
#include "fake_platform.h"
#include "service/ServiceControl.h"
#include "store_fixture.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "support/windows/command.h"

using namespace control_test;

namespace {

using testing_support::RunCommand;

std::string RegKey() { return "HKLM\\" + TestSettingsPath(); }
// reg.exe in the registry view of the program's keys.
constexpr const char* kView32 = " /reg:32";

class WindowsRegistryTest : public StoreTest {};

TEST_F(WindowsRegistryTest, SavedSettingsAreStringsThatRegExeReads) {
    FakePlatform service = ServiceHost();
    TestProxy proxy(service);
    proxy.DataModuleCreate();
    proxy.Options.UserHostSeparator = "";
    proxy.FormStorageGlobal.Save();

    std::string out;
    ASSERT_EQ(RunCommand("reg query " + RegKey() + kView32, &out), 0);
    EXPECT_NE(out.find("ListenPort    REG_SZ    119"), std::string::npos) << out;
    EXPECT_NE(out.find("FormVersion    REG_SZ    0"), std::string::npos) << out;

    // The data of a string includes its terminating NUL.
    HKEY key;
    const std::string path = TestSettingsPath();
    const std::wstring wpath(path.begin(), path.end());
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key),
              ERROR_SUCCESS);
    for (auto [name, bytes] :
         {std::pair<const wchar_t*, DWORD>{L"ListenPort", 8}, {L"UserHostSeparator", 2}}) {
        DWORD type = 0, size = 0;
        EXPECT_EQ(::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(size, bytes);
    }
    ::RegCloseKey(key);
}

TEST_F(WindowsRegistryTest, ValuesSetWithRegExeAreRestored) {
    ASSERT_EQ(RunCommand("reg add " + RegKey() + " /v ListenPort /t REG_SZ /d 8119 /f" + kView32), 0);
    ASSERT_EQ(RunCommand("reg add " + RegKey() + " /v UserHostSeparator /t REG_SZ /d %% /f" + kView32), 0);
    FakePlatform service = ServiceHost();
    TestProxy proxy(service);
    proxy.DataModuleCreate();
    EXPECT_EQ(proxy.Options.ListenPort, 8119);
    EXPECT_FALSE(proxy.Options.UserHostSeparator.empty());

    ASSERT_EQ(RunCommand("reg add " + RegKey() + " /v ListenPort /t REG_DWORD /d 8119 /f" + kView32), 0);
    try {
        proxy.FormStorageGlobal.Restore();
        ADD_FAILURE() << "restored";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid data type for 'ListenPort'");
    }
}

// An edit made with reg.exe while the proxy runs in this process (as the
// tray runs it) survives the stop; what the process changed itself, and
// only that, is written.
TEST_F(WindowsRegistryTest, AnEditMadeWithRegExeWhileRunningSurvivesTheStop) {
    const int port = testing_support::UnusedPort();
    ASSERT_EQ(RunCommand("reg add " + RegKey() + " /v ListenPort /t REG_SZ /d " + std::to_string(port) +
                         " /f" + kView32),
              0);
    FakePlatform local;  // not NT: the proxy runs here
    TestProxy proxy(local);
    proxy.DataModuleCreate();
    ASSERT_TRUE(proxy.ServerActive());
    ASSERT_EQ(RunCommand("reg add " + RegKey() + " /v ListenPort /t REG_SZ /d 8119 /f" + kView32), 0);
    ASSERT_EQ(RunCommand("reg add " + RegKey() + " /v UserHostSeparator /t REG_SZ /d + /f" + kView32), 0);
    proxy.DataModuleDestroy();
    EXPECT_TRUE(proxy.StopForExit());
    std::string out;
    ASSERT_EQ(RunCommand("reg query " + RegKey() + kView32, &out), 0);
    EXPECT_NE(out.find("ListenPort    REG_SZ    8119"), std::string::npos) << out;
    EXPECT_NE(out.find("UserHostSeparator    REG_SZ    +"), std::string::npos) << out;
    EXPECT_EQ(out.find("FormVersion"), std::string::npos) << out;
}

// Both builds keep the settings in the 32-bit view of the registry, so the
// i686 and x86_64 programs share one key, the one 32-bit installations
// always used: on a 64-bit system that is below Software\Wow6432Node, and
// the 64-bit view of the plain path holds nothing.
TEST_F(WindowsRegistryTest, SettingsLiveInThe32BitView) {
    FakePlatform service = ServiceHost();
    TestProxy proxy(service);
    proxy.DataModuleCreate();
    proxy.FormStorageGlobal.Save();

    std::string out;
    EXPECT_EQ(RunCommand("reg query " + RegKey() + " /v ListenPort" + kView32, &out), 0) << out;
    if (sizeof(void*) == 4) {
        BOOL wow64 = FALSE;
        if (!::IsWow64Process(::GetCurrentProcess(), &wow64) || !wow64)
            GTEST_SKIP() << "a 32-bit system: one view";
    }
    const std::string below = TestSettingsPath().substr(std::string("Software\\").size());
    const std::string redirected = "HKLM\\Software\\Wow6432Node\\" + below;
    EXPECT_EQ(RunCommand("reg query " + redirected + " /v ListenPort /reg:64", &out), 0) << out;
    EXPECT_NE(out.find("ListenPort    REG_SZ    119"), std::string::npos) << out;
    EXPECT_NE(RunCommand("reg query " + RegKey() + " /reg:64", &out), 0) << out;

    // The same through the API, in the 64-bit view.
    const std::wstring wide(redirected.begin() + 5, redirected.end());
    HKEY key;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
    const std::string plain = TestSettingsPath();
    EXPECT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::wstring(plain.begin(), plain.end()).c_str(), 0,
                              KEY_READ | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
}

TEST_F(WindowsRegistryTest, CurrentUserKeysWorkTheSameWay) {
    int err = 0;
    auto key = reg::Open(reg::Root::CurrentUser, "Software\\Brindlecote\\Tarnwick\\MainForm", true, err);
    ASSERT_TRUE(key) << err;
    ASSERT_EQ(key->Write("NormPos", reg::Value::Text("1,2,3,4")), reg::kOk);
    std::string out;
    EXPECT_EQ(RunCommand("reg query HKCU\\Software\\Brindlecote\\Tarnwick\\MainForm /v NormPos" +
                             std::string(kView32),
                         &out),
              0);
    EXPECT_NE(out.find("NormPos    REG_SZ    1,2,3,4"), std::string::npos) << out;
    EXPECT_EQ(reg::DeleteTree(reg::Root::CurrentUser, "Software\\Brindlecote"), reg::kOk);
}

// ---- service queries ---------------------------------------------------------

std::string TestServicePath() {
    wchar_t path[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring w(path, n);
    w = w.substr(0, w.find_last_of(L'\\') + 1) + L"control_test_service.exe";
    return std::string(w.begin(), w.end());
}

bool WaitForState(DWORD state) {
    return testing_support::WaitUntil([&] { return ServiceState() == state; });
}

class ServiceTest : public StoreTest {
protected:
    void TearDown() override {
        SetServiceRunning(false);
        WaitServiceStopped(5000);
        RunCommand("sc delete TarnwickService");
        StoreTest::TearDown();
    }
    void Install() {
        std::string out;
        ASSERT_EQ(RunCommand("sc create TarnwickService binpath= \"" + TestServicePath() + "\" start= demand",
                             &out),
                  0)
            << out;
    }
};

// One test, since the Service Control Manager and the service name are
// shared by every test process.
TEST_F(ServiceTest, QueriesRequestsAndTheControllerOnARealService) {
    {
        SCOPED_TRACE("not installed");
        EXPECT_FALSE(ServiceInstalled());
        EXPECT_FALSE(ServiceRunning());
        EXPECT_FALSE(SetServiceRunning(true));
        EXPECT_FALSE(SetServiceRunning(false));
        EXPECT_EQ(ServiceState(), 0u);
    }
    Install();
    {
        SCOPED_TRACE("installed");
        EXPECT_TRUE(ServiceInstalled());
        EXPECT_FALSE(ServiceRunning());
        EXPECT_FALSE(SetServiceRunning(false)) << "stopping a stopped service";

        ASSERT_TRUE(SetServiceRunning(true));
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
        EXPECT_TRUE(ServiceRunning());
        EXPECT_FALSE(SetServiceRunning(true)) << "starting a running service";

        ASSERT_TRUE(SetServiceRunning(false));
        EXPECT_FALSE(ServiceRunning()) << "stop pending is not running";
        WaitServiceStopped(testing_support::kSettleMs);
        EXPECT_EQ(ServiceState(), static_cast<unsigned long>(SERVICE_STOPPED));
    }
    {
        // With the service installed the controller leaves the proxy to it,
        // and a change of settings is a control sent to the service, never
        // a stop and a start (this test service does not take the control:
        // it runs on as it was).
        SCOPED_TRACE("controller");
        ASSERT_TRUE(SetServiceRunning(true));
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING));

        TestProxy proxy;  // the real system
        proxy.DataModuleCreate();
        EXPECT_TRUE(proxy.IsWinNT);
        EXPECT_FALSE(proxy.RunAsService);
        EXPECT_FALSE(proxy.LocalServer);
        EXPECT_FALSE(proxy.Server);

        proxy.ApplySettings();
        EXPECT_EQ(ServiceState(), static_cast<unsigned long>(SERVICE_RUNNING));
        EXPECT_FALSE(proxy.Server);
        proxy.DataModuleDestroy();
        EXPECT_FALSE(KeyExists()) << "nothing is saved without a server";
    }
}

}  // namespace
