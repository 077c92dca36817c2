// The support bundle: each kind of secret planted in every source it gathers (the home's records,
// the logs, the unit, its drop-ins and environment file, the service manager's output, the
// commands' reports) is found nowhere in the extracted bundle, while the files are there with
// their manifest; the size and time caps cut what they must and say so.
#include "service/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/command.h"
#include "testing/temp_dir.h"

namespace tavik::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::WriteFile;

// One of each kind, as they appear in the files that hold them.
constexpr const char* kPlantedAgentSecret = "AGENTSECRETplanted0001";
constexpr const char* kPlantedDeploymentKey = "DEPLOYKEYplanted00002";
constexpr const char* kPlantedToken = "TOKENplanted000000003";
constexpr const char* kPlantedProxyPassword = "PROXYPWplanted0004";
constexpr const char* kPlantedSigningKey = "SIGNINGKEYplanted0005";
constexpr const char* kPlantedBearer = "BEARERplanted00000006";

std::string PlantedSecrets() {
  return fmt::format(
      "{{\"agent_secret_key\":\"{0}\",\"secret_key\":\"{0}\",\"deployment_key\":\"{1}\","
      "\"access_token\":\"{2}\"}}\n"
      "Service environment: HTTPS_PROXY=http://bob:{3}@proxy.corp:3128 TAVIK_API_TOKEN={2}\n"
      "Authorization: Bearer {5}\n"
      "-----BEGIN PRIVATE KEY-----\n{4}\n-----END PRIVATE KEY-----\n"
      "Environment=\"HTTPS_PROXY=http://bob:{3}@proxy.corp:3128\" \"SIGNING_KEY={4}\"\n",
      kPlantedAgentSecret, kPlantedDeploymentKey, kPlantedToken, kPlantedProxyPassword,
      kPlantedSigningKey, kPlantedBearer);
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path home = Home();
    WriteFile(home / "db.local", PlantedSecrets());
    WriteFile(home / "status.json", PlantedSecrets());
    WriteFile(home / "apps/agent/incidents/incident-1.json", PlantedSecrets());
    // A long log: its tail is taken, from a whole line.
    std::string log;
    for (int i = 0; i < 2000; ++i) log += fmt::format("line {} ", i) + PlantedSecrets();
    WriteFile(home / "logs/tavik-supervisor-1.2.3.log", log);
    WriteFile(home / "logs/tavik-supervisor-0.9.0.log", "another version's log\n");
    WriteFile(Units() / "com.tavik.supervisor-1.2.3.service", PlantedSecrets());
    WriteFile(Units() / "com.tavik.supervisor-1.2.3.service.d/proxy.conf", PlantedSecrets());
    WriteFile(Units() / "com.tavik.supervisor-1.2.3.env",
              fmt::format("HTTPS_PROXY=http://bob:{}@proxy.corp:3128\nNO_PROXY=.corp\n",
                          kPlantedProxyPassword));
    WriteFile(dir_.path() / "var/com.tavik.supervisor-1.2.3.out.log", PlantedSecrets());
  }

  fs::path Home() const { return dir_.path() / "home"; }
  fs::path Units() const { return dir_.path() / "units"; }

  DiagnosticsInputs Inputs() {
    DiagnosticsInputs in;
    in.home = Home().string();
    in.version = "1.2.3";
    in.directory = dir_.path().string();
    in.status_json = [] { return PlantedSecrets(); };
    in.check_json = [](std::chrono::milliseconds) { return PlantedSecrets(); };
    in.definition_path = (Units() / "com.tavik.supervisor-1.2.3.service").string();
    in.manager = "linux-systemd";
    in.label = "com.tavik.supervisor-1.2.3";
    in.environment_file = (Units() / "com.tavik.supervisor-1.2.3.env").string();
    in.output_files = {(dir_.path() / "var/com.tavik.supervisor-1.2.3.out.log").string(),
                       (dir_.path() / "var/com.tavik.supervisor-1.2.3.err.log").string()};
    in.run = [this](const std::vector<std::string>& argv) -> base::Result<platform::CommandResult> {
      ran_.push_back(platform::JoinArgs(argv));
      return platform::CommandResult{0, PlantedSecrets(), ""};
    };
    in.log_tail = 64 << 10;
    return in;
  }

  testing::TempDir dir_;
  std::vector<std::string> ran_;
};

TEST_F(DiagnosticsTest, NoSecretSurvivesInAnyFile) {
  auto written = WriteDiagnostics(Inputs());
  ASSERT_TRUE(written.has_value()) << written.error().Message();
  EXPECT_GT(written->bytes, 0u);
  EXPECT_EQ(fs::file_size(written->path), written->bytes);
  EXPECT_EQ(fs::status(written->path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(fs::path(written->path).filename().string(),
              ::testing::StartsWith("tavik-diagnostics-"));

  const fs::path out = dir_.path() / "extracted";
  fs::create_directories(out);
  auto tar = platform::RunCommand({"tar", "-xzf", written->path, "-C", out.string()});
  ASSERT_TRUE(tar.has_value() && tar->Success()) << (tar ? tar->stderr_text : "no tar");

  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), out).string();
    names.push_back(name.substr(name.find('/') + 1));
    const std::string text = ReadFile(entry.path());
    for (const char* secret : {kPlantedAgentSecret, kPlantedDeploymentKey, kPlantedToken,
                               kPlantedProxyPassword, kPlantedSigningKey, kPlantedBearer}) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << name;
    }
  }
  EXPECT_THAT(
      names,
      ::testing::IsSupersetOf(
          {"manifest.txt", "commands/status.json", "commands/check.json", "home/db.local",
           "home/status.json", "home/incidents/incident-1.json", "logs/tavik-supervisor-1.2.3.log",
           "logs/com.tavik.supervisor-1.2.3.out.log", "service/com.tavik.supervisor-1.2.3.service",
           "service/com.tavik.supervisor-1.2.3.env.names", "service/systemctl-show.txt",
           "processes.txt", "host.txt"}));
  EXPECT_THAT(names, Not(::testing::Contains("logs/tavik-supervisor-0.9.0.log")));
  // The names of the environment file's variables, never their values.
  const fs::path root = out / fs::path(written->path).stem().stem();
  EXPECT_EQ(ReadFile(root / "service/com.tavik.supervisor-1.2.3.env.names"),
            "HTTPS_PROXY\nNO_PROXY\n");
  // Masked, not emptied: what support reads is still there.
  EXPECT_THAT(ReadFile(root / "home/db.local"), HasSubstr("proxy.corp:3128"));
  const std::string manifest = ReadFile(root / "manifest.txt");
  EXPECT_THAT(manifest, HasSubstr("  home/db.local ("));
  EXPECT_THAT(manifest, HasSubstr("logs/tavik-supervisor-1.2.3.log: only its last 64.0 KiB taken"));
  EXPECT_THAT(ran_,
              ::testing::Contains(HasSubstr("systemctl show com.tavik.supervisor-1.2.3.service")));

  // Never over an existing file.
  auto again = Inputs();
  again.out = written->path;
  EXPECT_FALSE(WriteDiagnostics(again).has_value());
}

TEST_F(DiagnosticsTest, CapsCutAndSaySo) {
  DiagnosticsInputs in = Inputs();
  in.max_bytes = 4096;
  Bundle b = GatherDiagnostics(in);
  std::uint64_t total = 0;
  for (const BundleFile& f : b.files) {
    if (f.name != "manifest.txt") total += f.content.size();
  }
  EXPECT_LE(total, 4096u);
  EXPECT_THAT(b.files.back().content, HasSubstr("the size cap of 4.0 KiB was reached"));

  in = Inputs();
  in.max_time = std::chrono::milliseconds(0);
  bool checked = false;
  in.check_json = [&](std::chrono::milliseconds) {
    checked = true;
    return std::string();
  };
  b = GatherDiagnostics(in);
  EXPECT_FALSE(checked);
  EXPECT_EQ(b.files.size(), 1u);  // the manifest alone
  EXPECT_THAT(b.files.back().content,
              HasSubstr("commands/check.json: not collected, the time cap of 0 s was reached"));
}

}  // namespace
}  // namespace tavik::service
