/*
 * Checks the backend path builders: each argument is pasted into its fixed segment as given, with
 * no validation, so an empty argument leaves an empty segment and a double slash.
 */
#include "api/endpoints.h"

#include <gtest/gtest.h>

namespace tavik::api {
namespace {

TEST(EndpointsTest, PathsWithIdentifiers) {
  EXPECT_EQ(StatusPath("42"), "/agent/supervisor/42/");
  EXPECT_EQ(LogUploadPath("42"), "/agent/supervisor/42/logs/");
  EXPECT_EQ(AssociatePath("42"), "/agent/supervisor/42/associate-to-agent/");
  EXPECT_EQ(AgentKeyRequestPath("7001"), "/agent/install/7001/key/");
  // An ID not yet known is used as it is.
  EXPECT_EQ(LogUploadPath(""), "/agent/supervisor//logs/");
}

TEST(EndpointsTest, DownloadPaths) {
  // The file name repeats version, platform and architecture: ("DEV", "darwin", "1.2.3", "amd64")
  // gives "tavik-software-agentv2-1.2.3-darwin-amd64.zip" under "/agentv2/DEV/darwin/".
  EXPECT_EQ(AgentPackagePath("DEV", "darwin", "1.2.3", "amd64"),
            "/agentv2/DEV/darwin/tavik-software-agentv2-1.2.3-darwin-amd64.zip");
  EXPECT_EQ(AgentPackagePath("", "linux", "2.0.0", "arm64"),
            "/agentv2//linux/tavik-software-agentv2-2.0.0-linux-arm64.zip");
  EXPECT_EQ(SupervisorInstallerPath("", "darwin", "TavikSupervisorInstall-darwin-arm64-v1.7.0.pkg"),
            "/supervisor//darwin/TavikSupervisorInstall-darwin-arm64-v1.7.0.pkg");
  EXPECT_EQ(SupervisorInstallerPath("DEV", "linux", "x.tar.gz"), "/supervisor/DEV/linux/x.tar.gz");
}

}  // namespace
}  // namespace tavik::api
