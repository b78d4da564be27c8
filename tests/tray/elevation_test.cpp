// The administrator's commands: which ones an unelevated tray hands to an
// elevated copy, and the copy's command line, which the copy must check
// again from scratch (it runs with more rights than whoever wrote it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/Elevation.h"

using namespace tray;

namespace {

// An advanced value's argument, built here rather than by the code tested.
std::string Arg(const std::string& pair) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : pair) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

TEST(Elevation, OnlyTheServiceCommandsOfAnUnelevatedTrayNeedIt) {
    for (int i = 0; i < kActionCount; ++i) {
        const auto id = static_cast<TActionId>(i);
        const bool service =
            id == ActSvcInstall || id == ActSvcUninstall || id == ActSvcStart || id == ActSvcStop;
        EXPECT_EQ(NeedsElevation(id, false), service) << i;
        EXPECT_FALSE(NeedsElevation(id, true)) << i;
    }
}

TEST(Elevation, EveryRequestSurvivesItsOwnCommandLine) {
    const TElevatedRequest requests[] = {
        {TAdminAction::Install, 0, "", {}},
        {TAdminAction::Uninstall, 0, "", {}},
        {TAdminAction::Start, 0, "", {}},
        {TAdminAction::Stop, 0, "", {}},
        {TAdminAction::ShowConnections, 0, "", {}},
        {TAdminAction::SaveSettings, 8119, "#", {}},
        {TAdminAction::SaveSettings, 1, "%%", {}},
        {TAdminAction::SaveSettings, 65535, "\"/install&x\\", {}},  // quotes and switches stay inside the hex
        {TAdminAction::SaveSettings, 119, "\xC3\xA9", {}},          // UTF-8
        // The Advanced dialog's changes ride along, texts as they are:
        // blanks, an empty text (back to the default), an "=" inside.
        {TAdminAction::SaveSettings, 119, "#", {{"ConnectTimeout", "45"}, {"ListenAddress", ""}}},
        {TAdminAction::SaveSettings,
         119,
         "#",
         {{"TargetAllowList", "news.example.com:119 *:563"},
          {"UpstreamStartTls", " Prefer "},
          {"TlsCaFile", "C:\\a=b\\\" /install.pem"},
          {"TlsVerify", "0"}}},
    };
    for (const TElevatedRequest& r : requests) {
        const std::string parameters = ElevatedParameters(r);
        SCOPED_TRACE(parameters);
        EXPECT_EQ(parameters.find_first_not_of("/ abcdefghijklmnopqrstuvwxyz0123456789ABCDEF"),
                  std::string::npos);
        std::string problem;
        const std::optional<TElevatedRequest> back = ParseElevatedRequest(ElevatedArguments(r), problem);
        ASSERT_TRUE(back) << problem;
        EXPECT_EQ(back->Action, r.Action);
        EXPECT_EQ(back->ListenPort, r.ListenPort);
        EXPECT_EQ(back->UserHostSeparator, r.UserHostSeparator);
        EXPECT_EQ(back->Advanced, r.Advanced);
    }
    EXPECT_EQ(ElevatedParameters({TAdminAction::SaveSettings, 8119, "%%", {}}), "/elevated save 8119 2525");
    EXPECT_EQ(ElevatedParameters({TAdminAction::Uninstall, 0, "", {}}), "/elevated uninstall");
    EXPECT_EQ(ElevatedParameters({TAdminAction::ShowConnections, 0, "", {}}), "/elevated connections");
}

TEST(Elevation, TheCopyRefusesEveryMalformedCommandLine) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"install"},
        {"/elevated"},
        {"/elevatedx", "install"},
        {"/install", "/elevated", "install"},  // the switch comes first
        {"/elevated", "format"},
        {"/elevated", "install", "extra"},
        {"/elevated", "connections", "\\\\.\\pipe\\Other"},  // the copy reads the service's pipe, no other
        {"/elevated", "Connections"},                        // action names are exact
        {"/elevated", "stop", "8119", "23"},
        {"/elevated", "save"},
        {"/elevated", "save", "8119"},
        {"/elevated", "save", "8119", "23", "23"},
        {"/elevated", "save", "0", "23"},  // no port
        {"/elevated", "save", "65536", "23"},
        {"/elevated", "save", "-1", "23"},
        {"/elevated", "save", "+80", "23"},
        {"/elevated", "save", "8 1", "23"},
        {"/elevated", "save", "0000008119", "23"},
        {"/elevated", "save", "8119", ""},   // an empty separator
        {"/elevated", "save", "8119", "2"},  // half a byte
        {"/elevated", "save", "8119", "2G"},
        {"/elevated", "save", "8119", "#"},     // not hexadecimal
        {"/elevated", "save", "8119", "2300"},  // a NUL inside
        {"/elevated", "save", "8119", std::string(514, '2')},
        // Advanced values: each one a known name and a text its reader takes.
        {"/elevated", "save", "8119", "23", Arg("MaxConnections=x")},
        {"/elevated", "save", "8119", "23", Arg("UpstreamStartTls=1")},
        {"/elevated", "save", "8119", "23", Arg("ListenPort=1")},       // not an advanced setting
        {"/elevated", "save", "8119", "23", Arg("connecttimeout=45")},  // names are exact
        {"/elevated", "save", "8119", "23", Arg("ConnectTimeout")},     // no "="
        {"/elevated", "save", "8119", "23", Arg("=45")},
        {"/elevated", "save", "8119", "23", "ConnectTimeout=45"},  // not hexadecimal
        {"/elevated", "save", "8119", "23", Arg("ConnectTimeout=45").substr(1)},
        {"/elevated", "save", "8119", "23", Arg(std::string("ConnectTimeout=45\0", 18))},
        {"/elevated", "save", "8119", "23", Arg("ConnectTimeout=45"), Arg("ConnectTimeout=46")},
        {"/elevated", "save", "8119", "23", Arg("TlsCaFile=" + std::string(8183, 'a'))},
        {"/elevated", "save", "8119", "23", ""},
        {"/elevated", "start", Arg("ConnectTimeout=45")},
    };
    for (const auto& args : refused) {
        std::string joined;
        for (const auto& a : args) {
            joined += '[';
            joined.append(a, 0, 20);
            joined += ']';
        }
        std::string problem;
        EXPECT_FALSE(ParseElevatedRequest(args, problem)) << joined;
        EXPECT_FALSE(problem.empty()) << joined;
    }
    std::string problem;
    EXPECT_TRUE(ParseElevatedRequest({"-ELEVATED", "start"}, problem)) << problem;
    EXPECT_TRUE(ParseElevatedRequest({"/elevated", "save", "8119", std::string(512, '2')}, problem))
        << problem;
    EXPECT_TRUE(ParseElevatedRequest(
        {"/elevated", "save", "8119", "23", Arg("TlsCaFile=" + std::string(8182, 'a'))}, problem))
        << problem;
}

}  // namespace
