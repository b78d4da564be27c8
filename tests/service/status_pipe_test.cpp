// The status pipe with a real server thread and real clients: every
// client gets the whole text, however long, and the server stops while no
// one is connected; the pipe's DACL admits Administrators and SYSTEM and
// no one else; with no server a reader learns that none answers. (That a
// second server cannot take the name, FILE_FLAG_FIRST_PIPE_INSTANCE, is
// not enforced by Wine and is not tested here.)
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <string>

#include "service/ServiceApplication.h"
#include "service/StatusPipe.h"

namespace {

std::wstring TestPipeName() {
    return L"\\\\.\\pipe\\TarnwickStatusTest" + std::to_wstring(::GetCurrentProcessId());
}

TEST(StatusPipe, EveryClientReadsTheWholeStatusOfItsMoment) {
    const std::wstring name = TestPipeName();
    std::atomic<int> asked{0};
    // Longer than the pipe's buffer, so that the server must wait for the reader.
    const std::string body(200 * 1024, 'x');
    TStatusPipeServer server(name, [&] { return "{\"n\": " + std::to_string(++asked) + "}" + body; });
    for (int i = 1; i <= 3; ++i) {
        DWORD code = 0;
        const std::optional<std::string> text = ReadStatusPipe(name.c_str(), code);
        ASSERT_TRUE(text) << "error " << code;
        EXPECT_EQ(*text, "{\"n\": " + std::to_string(i) + "}" + body);
    }
}

TEST(StatusPipe, OnlyAdministratorsAndSystemMayOpenIt) {
    const std::wstring name = TestPipeName();
    TStatusPipeServer server(name, [] { return std::string("{}"); });
    HANDLE pipe =
        ::CreateFileW(name.c_str(), GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::CloseHandle(pipe);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "no inherited entries";
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 2);
    const WELL_KNOWN_SID_TYPE admitted[] = {WinBuiltinAdministratorsSid, WinLocalSystemSid};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
        EXPECT_TRUE(::IsWellKnownSid(&allowed->SidStart, admitted[i])) << i;
    }
    ::LocalFree(descriptor);
}

TEST(StatusPipe, WithoutAServerNoneAnswers) {
    const std::wstring name = TestPipeName();
    {
        TStatusPipeServer server(name, [] { return std::string("{}"); });
    }
    DWORD code = 0;
    EXPECT_FALSE(ReadStatusPipe(name.c_str(), code));
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
