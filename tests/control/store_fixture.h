// A private settings store for each test: on POSIX a fresh temporary root
// folder for the file-backed registry; on Windows the settings key of the
// real registry, removed before and after each test (tests run in a
// private Wine prefix).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "control/DMProxy.h"
#include "control/Registry.h"

namespace control_test {

// The program's key below HKEY_LOCAL_MACHINE as the tests use it. On POSIX
// each test has a store of its own, so it is the real key; the Windows
// registry is shared by the test processes that run at the same time, so
// there each process has a key of its own.
std::string TestKey();
// Its settings subkey.
std::string TestSettingsPath();

// A controller that keeps its settings under TestKey().
class TestProxy : public TDMProxy {
public:
    explicit TestProxy(TProxyPlatform& platform = SystemPlatform()) : TDMProxy(platform) {
        FormStorageGlobal.IniFileName = TestKey();
    }
};

// The text of what `f` throws; "(no error)" when it throws nothing.
std::string ErrorOf(const std::function<void()>& f);

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Direct access to the settings key, bypassing the storage.
    void PutString(const std::string& name, const std::string& text);
    void PutDword(const std::string& name, std::uint32_t n);
    // The stored value; empty when absent.
    std::optional<reg::Value> Get(const std::string& name);
    bool KeyExists();
    // The error of a controller that only loads the settings put so far
    // (the service host's: the service runs the proxy); "(no error)" when
    // they load.
    std::string LoadError();

    std::string root_;  // POSIX: the store's root folder
};

}  // namespace control_test
