/*
 * Checks the JSON body the supervisor sends when it asks the backend for its configuration, and
 * the machine facts that body carries. The body's key order, each application's entry and the
 * conversion of the stored supervisor ID are covered, along with replacement of invalid UTF-8.
 * Machine facts come from sysconf and the home directory's file system on linux, from os-release
 * or a sw_vers found on PATH for the version, and stay 0 on darwin. A last test sends a real
 * request and a status report to a development backend started on a local port.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/state/state.h"
#include "build_config.h"
#include "devbackend/dev_backend.h"
#include "secrets/secrets.h"
#include "state/internal_state.h"
#include "supervisor/machine_info.h"
#include "supervisor/supervisor.h"
#include "testing/fake_app.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"

namespace tavik::supervisor {
namespace {

namespace fs = std::filesystem;

// Lists the keys in stored order; with ordered_json that is the order they were parsed in, so
// comparing these lists checks ordering as well as membership.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(ConfigRequestTest, BodyListsApplicationsMachineAndReasonInOrder) {
  auto state = std::make_shared<state::InternalState>();
  auto agent = std::make_shared<testing::FakeApp>("agent");
  agent->version = "1.2.3";
  agent->state = apps::state::State::kRunning;
  state->AddApp(std::make_shared<testing::FakeApp>("chromium"));
  state->AddApp(agent);
  state->SetSupervisorID("12");
  tavik::testing::TestContext ctx({.real_clock = true, .real_http = true});
  Supervisor sup(state, ctx);

  // The argument becomes the request_reason member, the last key of the body.
  auto body = sup.BuildConfigRequest("external_trigger");

  ASSERT_TRUE(body.has_value()) << body.error().Message();
  // ordered_json is needed here, since plain json sorts its keys and would hide the order the
  // supervisor wrote them in.
  auto j = nlohmann::ordered_json::parse(*body);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"applications", "cpu_cores",
                                               "disk_space_free_bytes", "memory_total_bytes",
                                               "cpu_arch", "hostname", "os_type", "os_version",
                                               "request_reason"}));
  // chromium was added before agent, yet agent comes first, so applications are listed by name
  // rather than by insertion; the supervisor's own entry is added without any AddApp call.
  EXPECT_EQ(Keys(j["applications"]), (std::vector<std::string>{"agent", "chromium", "supervisor"}));
  // An app's status is a number (kRunning gives 1 here), unlike the supervisor's entry, whose
  // status is text.
  EXPECT_EQ(j["applications"]["agent"], (nlohmann::ordered_json{{"current_version", "1.2.3"},
                                                                {"status", 1}}));
  // The supervisor's own entry: its members by name, the ID as a number, the status as text.
  EXPECT_EQ(j["applications"]["supervisor"].dump(),
            R"({"current_version":")" + Supervisor::Version() + R"(","id":12,"status":"installed"})");
  // The capacity members: the host's on the linux flavour (below), 0 on darwin.
  if (std::string_view(build::kPlatform) == "darwin") {
    EXPECT_EQ(j["cpu_cores"], 0);
    EXPECT_EQ(j["disk_space_free_bytes"], 0);
    EXPECT_EQ(j["memory_total_bytes"], 0);
  } else {
    EXPECT_EQ(j["cpu_cores"], ::sysconf(_SC_NPROCESSORS_ONLN));
  }
  EXPECT_EQ(j["cpu_arch"], CPUArch());
  std::array<char, 256> host{};
  // One byte is held back so the buffer stays zero-terminated even if a long hostname is cut
  // short.
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  EXPECT_EQ(j["hostname"], host.data());
  EXPECT_EQ(j["os_type"], build::kPlatform);
  EXPECT_EQ(j["request_reason"], "external_trigger");
}

TEST(ConfigRequestTest, SupervisorIDIsANumberOrZero) {
  struct Case {
    std::string stored;
    int64_t want;
  };
  // The whole text must be a base-10 integer: "12a" and " 12" give 0, a single leading sign is
  // accepted ("-3", "+7"), "+-7" and a bare "+" give 0, and a value beyond 64 bits gives 0 rather
  // than a clamped number.
  const Case cases[] = {{"", 0},   {"12", 12},  {"12a", 0}, {" 12", 0},
                        {"-3", -3}, {"+7", 7},   {"+-7", 0}, {"+", 0},
                        {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto state = std::make_shared<state::InternalState>();
    state->SetSupervisorID(c.stored);
    tavik::testing::TestContext ctx({.real_clock = true, .real_http = true});
  Supervisor sup(state, ctx);
    EXPECT_EQ(sup.ForgeConfigRequest()["id"], c.want);
  }
}

TEST(ConfigRequestTest, InvalidUTF8IsReplacedNotFatal) {
  auto state = std::make_shared<state::InternalState>();
  auto agent = std::make_shared<testing::FakeApp>("agent");
  // 0xff can never occur in UTF-8, so the version string is invalid on purpose.
  agent->version = "1.0\xff";
  state->AddApp(agent);
  tavik::testing::TestContext ctx({.real_clock = true, .real_http = true});
  Supervisor sup(state, ctx);
  auto body = sup.BuildConfigRequest("starting");
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  // The bad byte becomes the UTF-8 form of U+FFFD, the Unicode replacement character, and the
  // request is still built.
  EXPECT_EQ(nlohmann::json::parse(*body)["applications"]["agent"]["current_version"],
            "1.0\xEF\xBF\xBD");
}

TEST(MachineInfoTest, ArchIsTheBackendsWord) {
#if defined(__x86_64__)
  EXPECT_EQ(CPUArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(CPUArch(), "arm64");
#endif
  // The OS type is the platform word passed in, not the host's, so both flavours can be checked on
  // one machine.
  EXPECT_EQ(getMachineInfoFor("darwin").OsType, "darwin");
  EXPECT_EQ(getMachineInfoFor("linux").OsType, "linux");
}

// The linux flavour reports the host's processors, memory and the space left for the home
// directory, read at each call; the darwin flavour keeps 0.
TEST(MachineInfoTest, CapacityIsTheHostsOnLinuxAndZeroOnDarwin) {
  tavik::testing::TempDir home;
  machineInfo darwin = getMachineInfoFor("darwin", home.path().string());
  EXPECT_EQ(darwin.CPUCores, 0);
  EXPECT_EQ(darwin.MemoryTotalBytes, 0);
  EXPECT_EQ(darwin.DiskSpaceFreeBytes, 0);

  machineInfo on_linux = getMachineInfoFor("linux", home.path().string());
  EXPECT_EQ(on_linux.CPUCores, ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(on_linux.MemoryTotalBytes,
            static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE));
  EXPECT_GT(on_linux.DiskSpaceFreeBytes, 0);
  // Free space is read from the file system holding the given home directory, so it cannot exceed
  // that file system's capacity.
  EXPECT_LE(on_linux.DiskSpaceFreeBytes, static_cast<int64_t>(fs::space(home.path()).capacity));
  // A home that cannot be examined reports no free space rather than another file system's.
  EXPECT_EQ(getMachineInfoFor("linux", home.Join("missing")).DiskSpaceFreeBytes, 0);
}

TEST(MachineInfoTest, OSReleaseVersionID) {
  struct Case {
    const char* content;
    const char* want;
  };
  // Double or single quotes are stripped, a backslash-escaped quote inside double quotes is kept,
  // surrounding blanks and a CR are trimmed, a commented-out line is ignored, a repeated key keeps
  // its last value, and no match gives "".
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"VERSION_ID=22.04", "22.04"},
      {"VERSION_ID='9.3'\n", "9.3"},
      {"  VERSION_ID=\"a\\\"b\"  \r\n", "a\"b"},
      {"#VERSION_ID=1\nPRETTY_NAME=x\n", ""},
      {"VERSION_ID=1\nVERSION_ID=2\n", "2"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(OSReleaseVersionID(c.content), c.want);
  }
}

TEST(MachineInfoTest, LinuxVersionComesFromOSRelease) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  testing::WriteFile(dir.path() / "no-version", "ID=debian\n");
  EXPECT_EQ(getOSVersionFor("linux", dir.Join("os-release")), "12");
  // A file without VERSION_ID and a file that is missing both give "unknown", never an empty
  // string.
  EXPECT_EQ(getOSVersionFor("linux", dir.Join("no-version")), "unknown");
  EXPECT_EQ(getOSVersionFor("linux", dir.Join("missing")), "unknown");
}

TEST(MachineInfoTest, DarwinVersionComesFromSwVers) {
  testing::TempDir dir;
  // Replaces the fake sw_vers script and makes it executable, so each step below runs a different
  // tool.
  auto tool = [&](const std::string& script) {
    testing::WriteFile(dir.path() / "sw_vers", "#!/bin/sh\n" + script);
    ::chmod((dir.path() / "sw_vers").c_str(), 0755);
  };
  // PATH holds only the temporary directory, so the darwin lookup finds the fake tool rather than
  // any sw_vers on the host.
  testing::ScopedEnv path("PATH", dir.path().string());

  // The script exits 3 unless its first argument is -productVersion, so "14.5" proves that flag is
  // passed; the blanks around it are trimmed.
  tool("[ \"$1\" = -productVersion ] || exit 3\necho '  14.5 '\n");
  EXPECT_EQ(getOSVersionFor("darwin"), "14.5");
  // The version was printed, but a nonzero exit still gives "unknown".
  tool("echo 14.5; exit 1\n");
  EXPECT_EQ(getOSVersionFor("darwin"), "unknown");
  fs::remove(dir.path() / "sw_vers");
  EXPECT_EQ(getOSVersionFor("darwin"), "unknown");
}

// The development backend checks the wire formats and the request token; what it accepts, the
// product's backend accepts.
TEST(ConfigRequestTest, DevelopmentBackendAcceptsRequestsAndStatus) {
  testing::TempDir data;
  devbackend::Options options;
  options.data_dir = data.path();
  options.jwt_key = std::string(secrets::JwtSigningKey());
  devbackend::DevBackend backend(options);
  ASSERT_TRUE(backend.Start().has_value());
  // Sends the supervisor's API calls to the local backend instead of the product's.
  testing::ScopedEnv base("TAVIK_API_BASE_URL", backend.BaseURL(false) + "/api/v1");
  // The backend answers config requests with this file, so the 45 and 9 checked below come from
  // here.
  testing::WriteFile(data.path() / "config.json",
                     R"({"applications": {}, "next_request_interval_sec": 45,
                         "supervisor_id": 9})");

  auto state = std::make_shared<state::InternalState>();
  auto agent = std::make_shared<testing::FakeApp>("chromium");
  state->AddApp(agent);
  tavik::testing::TestContext ctx({.real_clock = true, .real_http = true});
  Supervisor sup(state, ctx);
  // GetConfig signs its request with a token the backend verifies with the key set in options, so
  // a success also covers that token.
  auto config = sup.GetConfig({}, "starting");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->NextRequestInterval, 45);
  EXPECT_EQ(config->SupervisorID, 9);

  // An unknown ID is answered 404, which the report turns into an error with the body.
  state->SetSupervisorID("4711");
  auto status = sup.UpdateStatus({});
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Message().starts_with(
      "failed to update supervisor status: 404 Not Found. Body: "))
      << status.error().Message();
}

}  // namespace
}  // namespace tavik::supervisor
