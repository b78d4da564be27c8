/*
 * Gives a test an empty settings store, removes it afterwards, and lets the test write and read
 * raw values without a controller. The helpers and the controller made in LoadError share the key
 * from TestKey(), so what a test puts first is what that controller loads. SetUp must come before
 * them, since on POSIX it names the store's root folder in the environment.
 */
#include "store_fixture.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "fake_platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace control_test {

std::string TestKey() {
#ifdef _WIN32
    // Process 4120 gets a key ending in Test4120, so its DeleteTree calls leave the keys of other
    // processes alone.
    return std::string(kSettingsKey) + "Test" + std::to_string(::GetCurrentProcessId());
#else
    return kSettingsKey;
#endif
}

std::string TestSettingsPath() { return TestKey() + "\\" + kSettingsSection; }

void StoreTest::SetUp() {
#ifdef _WIN32
    reg::DeleteTree(reg::Root::LocalMachine, TestKey());
#else
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/tarnwick-store.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("TARNWICK_REGISTRY_ROOT", root_.c_str(), 1);
#endif
}

void StoreTest::TearDown() {
#ifdef _WIN32
    reg::DeleteTree(reg::Root::LocalMachine, TestKey());
#else
    // Errors go to ec instead of being thrown, so the variable below is still unset.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    ::unsetenv("TARNWICK_REGISTRY_ROOT");
#endif
}

void StoreTest::PutString(const std::string& name, const std::string& text) {
    int err = 0;
    auto key = reg::Open(reg::Root::LocalMachine, TestSettingsPath(), true, err);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(key) << reg::ErrorText(err);
    ASSERT_EQ(key->Write(name, reg::Value::Text(text)), reg::kOk);
}

void StoreTest::PutDword(const std::string& name, std::uint32_t n) {
    int err = 0;
    auto key = reg::Open(reg::Root::LocalMachine, TestSettingsPath(), true, err);
    ASSERT_TRUE(key) << reg::ErrorText(err);
    ASSERT_EQ(key->Write(name, reg::Value::Dword(n)), reg::kOk);
}

std::optional<reg::Value> StoreTest::Get(const std::string& name) {
    int err = 0;
    auto key = reg::Open(reg::Root::LocalMachine, TestSettingsPath(), false, err);
    if (!key) return std::nullopt;
    reg::Value v;
    if (key->Read(name, v) != reg::kOk) return std::nullopt;
    return v;
}

bool StoreTest::KeyExists() {
    int err = 0;
    return reg::Open(reg::Root::LocalMachine, TestSettingsPath(), false, err) != nullptr;
}

std::string StoreTest::LoadError() {
    FakePlatform service = ServiceHost();
    TestProxy proxy(service);
    return ErrorOf([&] { proxy.DataModuleCreate(); });
}

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception become text; others pass on to the caller.
        return e.what();
    }
    return "(no error)";
}

}  // namespace control_test
