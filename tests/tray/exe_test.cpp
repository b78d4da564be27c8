// The built program as a file: what its PE headers claim, its version
// resource and the sizes of its icons.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "gui_driver.h"
#include "tray/windows/TrayIds.h"

using namespace tray_test;

namespace {

std::vector<char> FileBytes(const std::wstring& path) {
    std::ifstream f(path.c_str(), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(ProgramFile, HeadersClaimWindows6AndTheReleaseCarriesNoSymbols) {
    const std::vector<char> exe = FileBytes(SiblingPath(TARNWICK_EXE_REL));
    ASSERT_GT(exe.size(), sizeof(IMAGE_DOS_HEADER));
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, exe.data(), sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    IMAGE_NT_HEADERS nt;
    ASSERT_LE(static_cast<std::size_t>(dos.e_lfanew) + sizeof nt, exe.size());
    std::memcpy(&nt, exe.data() + dos.e_lfanew, sizeof nt);
    ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
    const auto& o = nt.OptionalHeader;
    EXPECT_EQ(o.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    EXPECT_EQ(o.MajorSubsystemVersion, 6);
    EXPECT_EQ(o.MinorSubsystemVersion, 0);
    EXPECT_EQ(o.MajorOperatingSystemVersion, 6);
    EXPECT_EQ(o.MinorOperatingSystemVersion, 0);
#ifdef TARNWICK_RELEASE_BUILD
    // Stripped: no COFF symbol table, no debug sections.
    EXPECT_EQ(nt.FileHeader.PointerToSymbolTable, 0u);
    EXPECT_EQ(nt.FileHeader.NumberOfSymbols, 0u);
    const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
        exe.data() + dos.e_lfanew + offsetof(IMAGE_NT_HEADERS, OptionalHeader) +
        nt.FileHeader.SizeOfOptionalHeader);
    for (int i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
        // Long names ("/4" pointing into the symbol table's strings) only
        // come with debug sections.
        const std::string name(reinterpret_cast<const char*>(sections[i].Name),
                               strnlen(reinterpret_cast<const char*>(sections[i].Name), 8));
        EXPECT_NE(name.rfind(".debug", 0), 0u) << name;
        EXPECT_NE(name[0], '/') << name;
    }
#endif
}

std::string VersionString(const std::vector<BYTE>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(info.data(), path.c_str(), &value, &length) || !value) return "(missing)";
    std::wstring text(static_cast<const wchar_t*>(value));
    return std::string(text.begin(), text.end());
}

TEST(ProgramFile, VersionResourceNamesCompanyProductAndTheProjectVersion) {
    const std::wstring exe = SiblingPath(TARNWICK_EXE_REL);
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &handle);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<BYTE> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
    EXPECT_EQ(VersionString(info, L"CompanyName"), "Brindlecote");
    EXPECT_EQ(VersionString(info, L"ProductName"), "Tarnwick");
    EXPECT_EQ(VersionString(info, L"FileVersion"), TARNWICK_VERSION);
    EXPECT_EQ(VersionString(info, L"ProductVersion"), TARNWICK_VERSION);
    EXPECT_EQ(VersionString(info, L"LegalCopyright"), TARNWICK_COPYRIGHT);
    EXPECT_EQ(VersionString(info, L"OriginalFilename"), "tarnwick.exe");

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    char dotted[64];
    std::snprintf(dotted, sizeof dotted, "%lu.%lu.%lu.%lu", HIWORD(fixed->dwFileVersionMS) + 0ul,
                  LOWORD(fixed->dwFileVersionMS) + 0ul, HIWORD(fixed->dwFileVersionLS) + 0ul,
                  LOWORD(fixed->dwFileVersionLS) + 0ul);
    EXPECT_EQ(std::string(dotted), TARNWICK_VERSION);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

// An icon group resource as stored: GRPICONDIR and its entries.
#pragma pack(push, 2)
struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST(ProgramFile, BothIconsComeInEverySizeAndTheLargestIsPng) {
    const std::wstring exe = SiblingPath(TARNWICK_EXE_REL);
    HMODULE module =
        ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_TRUE(module) << ::GetLastError();
    struct Freed {
        HMODULE m;
        ~Freed() { ::FreeLibrary(m); }
    } freed{module};
    for (int group : {IDI_APPLICATION_ICON, IDI_TRAY_ICON}) {
        HRSRC res =
            ::FindResourceW(module, MAKEINTRESOURCEW(group), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
        ASSERT_TRUE(res) << group;
        const auto* dir = static_cast<const BYTE*>(::LockResource(::LoadResource(module, res)));
        ASSERT_TRUE(dir);
        WORD count = 0;
        std::memcpy(&count, dir + 4, 2);
        std::set<int> sizes;
        for (WORD i = 0; i < count; ++i) {
            GroupEntry e;
            std::memcpy(&e, dir + 6 + i * sizeof(GroupEntry), sizeof e);
            const int size = e.width ? e.width : 256;
            sizes.insert(size);
            EXPECT_EQ(e.bitCount, 32) << group << " " << size;
            HRSRC image = ::FindResourceW(module, MAKEINTRESOURCEW(e.id), MAKEINTRESOURCEW(3) /* RT_ICON */);
            ASSERT_TRUE(image);
            const auto* bytes = static_cast<const BYTE*>(::LockResource(::LoadResource(module, image)));
            const bool png = std::memcmp(bytes, "\x89PNG", 4) == 0;
            EXPECT_EQ(png, size == 256) << group << " " << size;
        }
        EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 48, 256})) << group;
    }

    // The system makes icons of them at the sizes asked for, the PNG too.
    HMODULE program = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_TRUE(program);
    struct FreedToo {
        HMODULE m;
        ~FreedToo() { ::FreeLibrary(m); }
    } freedToo{program};
    for (int size : {16, 24, 48, 256}) {
        HICON icon = static_cast<HICON>(::LoadImageW(program, MAKEINTRESOURCEW(IDI_APPLICATION_ICON),
                                                     IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
        ASSERT_TRUE(icon) << size;
        ICONINFO ii{};
        ASSERT_TRUE(::GetIconInfo(icon, &ii));
        BITMAP bm{};
        ::GetObjectW(ii.hbmColor ? ii.hbmColor : ii.hbmMask, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, size);
        if (ii.hbmColor) ::DeleteObject(ii.hbmColor);
        if (ii.hbmMask) ::DeleteObject(ii.hbmMask);
        ::DestroyIcon(icon);
    }
}

}  // namespace
