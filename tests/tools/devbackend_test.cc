/*
 * Tests the development backend. The JWT helpers and the interval-spreading rule are tested on
 * their own. Then a DevBackend runs in-process on a fresh data directory and is driven over HTTP
 * with cpp-httplib and over HTTPS with libcurl. Finally the backend binary and the demo agent run
 * as child processes whose output is read line by line. DevBackendTest starts a backend in SetUp;
 * a test that needs other options calls StartBackend again, which replaces both the backend and
 * the client. Much of the checking goes through the /__admin API, which records requests, injects
 * faults, replaces the configuration and builds packages.
 */
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "devbackend/certificates.h"
#include "devbackend/dev_backend.h"
#include "devbackend/files.h"
#include "devbackend/jwt.h"
#include "devbackend/packages.h"
#include "devbackend/spreading.h"
#include "testing/temp_dir.h"

// The process environment declared by POSIX. Child copies it so that spawned programs inherit the
// test's variables.
extern char** environ;

namespace tavik::devbackend {
namespace {

using json = nlohmann::json;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Signing key shared by the in-process backend, through StartBackend, and by the binary test,
// which writes it to a key file.
constexpr const char* kKey = "dGF2aWstZGV2LWJhY2tlbmQtdGVzdC1rZXktMzJieXQ=";

// The issue time is the current wall-clock second, so the token is fresh when it is sent. Signing
// with any other key produces a token the backend answers with 401.
std::string Token(std::string_view key = kKey) {
  return SignJWT(key, std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
}

// A default argument is evaluated on every call, so each request gets a newly dated token.
httplib::Headers SupervisorHeaders(const std::string& token = Token()) {
  return {{"Authorization", "Bearer " + token}, {"X-Tavik-Supervisor-Version", "1.6.6"}};
}

// The agent package's header builder: its version header travels in canonical form.
httplib::Headers AgentHeaders() {
  // This underscore spelling is what the association endpoint accepts.
  // SignedExchangesRejectMissingOrBadTokens shows that the X-Tavik-Supervisor-Version form there
  // is answered "missing header TAVIK_SUPERVISOR_VERSION".
  return {{"Authorization", "Bearer " + Token()}, {"Tavik_supervisor_version", "1.6.6"}};
}

// A valid configuration request in the wire format the backend checks.
// ConfigurationRequestsMustHaveTheWireFormat breaks one member of it at a time to get a 400, and
// os and reason are the members callers can vary.
json ConfigRequest(const std::string& os = "linux", const std::string& reason = "interval") {
  return {{"applications",
           {{"agent",
             {{"current_version", "unknown"},
              {"running", false},
              {"secret_key", "k"},
              {"status", 0}}},
            {"supervisor", {{"current_version", "1.6.6"}, {"id", 1}, {"status", "installed"}}}}},
          {"cpu_cores", 0},
          {"disk_space_free_bytes", 0},
          {"memory_total_bytes", 0},
          {"cpu_arch", HostArch()},
          {"hostname", "host"},
          {"os_type", os},
          {"os_version", "12"},
          {"request_reason", reason}};
}

// Entries of an archive on disk: name -> (file type, permission bits, content).
struct ArchivedEntry {
  // File type as reported by archive_entry_filetype, compared against AE_IFREG or AE_IFDIR.
  unsigned type;
  // Permission bits only, for example 0755.
  unsigned perm;
  std::string content;
};
// Accepts any format and compression libarchive supports and reads it from memory. Entries are
// keyed by path, so a repeated path keeps the last entry. Directories come out with empty content.
std::map<std::string, ArchivedEntry> ReadArchive(const std::string& data) {
  std::map<std::string, ArchivedEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_all(a);
  archive_read_support_filter_all(a);
  EXPECT_EQ(archive_read_open_memory(a, data.data(), data.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ArchivedEntry entry{archive_entry_filetype(e), archive_entry_perm(e), {}};
    char buf[65536];
    la_ssize_t n = 0;
    // archive_read_data returns 0 at the end of an entry, which ends the 64 KiB chunk loop.
    while ((n = archive_read_data(a, buf, sizeof(buf))) > 0) {
      entry.content.append(buf, static_cast<std::size_t>(n));
    }
    out[archive_entry_pathname(e)] = entry;
  }
  archive_read_free(a);
  return out;
}

// Members are destroyed in reverse order of declaration: client_, then backend_, then dir_. The
// backend therefore shuts down before its data directory is removed.
class DevBackendTest : public ::testing::Test {
 protected:
  // data_dir is always the fixture's TempDir. An empty jwt_key becomes kKey so that Token()
  // produces accepted tokens. The 30 s read timeout leaves room for stalled answers. The ASSERT
  // returns only from StartBackend, so the caller carries on after a failed start.
  void StartBackend(Options o = {}) {
    o.data_dir = dir_.path();
    if (o.jwt_key.empty()) o.jwt_key = kKey;
    backend_ = std::make_unique<DevBackend>(std::move(o));
    ASSERT_TRUE(backend_->Start()) << "start failed";
    client_ = std::make_unique<httplib::Client>("127.0.0.1", backend_->http_port());
    client_->set_read_timeout(30, 0);
  }
  void SetUp() override { StartBackend(); }

  // headers defaults to a valid supervisor pair; admin calls pass {} because they need no token.
  httplib::Result Post(const std::string& path, const json& body,
                       const httplib::Headers& headers = SupervisorHeaders()) {
    return client_->Post(path.c_str(), headers, body.dump(), "application/json");
  }
  // Asserts a 201 and returns the parsed answer, whose id counts 1, 2, ... in registration order.
  json Register(const std::string& mac) {
    auto res = Post("/api/v1/agent/supervisor/", {{"mac_address", mac}, {"version", "1.6.6"}});
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 201) << res->body;
    return json::parse(res->body);
  }
  // The /__admin prefix is added here. RequestsAreRecordedWithHeadersAndBody shows that admin
  // calls never appear in the recorded requests.
  json AdminGet(const std::string& path) {
    auto res = client_->Get(("/__admin" + path).c_str());
    EXPECT_TRUE(res);
    return json::parse(res->body);
  }
  // The checksum announced for an OS in the backend's ready info. Empty when no package for that
  // OS is listed.
  std::string SumOf(const std::string& os) {
    json ready = backend_->ReadyInfo();
    for (const auto& p : ready["agent_packages"]) {
      if (p["os"] == os) return p["sha256"];
    }
    return "";
  }

  TempDir dir_;
  std::unique_ptr<DevBackend> backend_;
  std::unique_ptr<httplib::Client> client_;
};

// The expected tokens pin the header, the claims and the HMAC-SHA-256 signature at once. The
// second one shows that an empty key still signs.
TEST(JWTTest, SignsLikeAnIndependentImplementation) {
  // Made with another HMAC-SHA-256 and Base64url implementation for the same header and claims.
  EXPECT_EQ(SignJWT("secret", 1700000000),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJpYXQiOjE3MDAwMDAwMDAsIm5hbWUiOiJzdXBlcnZpc29yIiwic3ViIjoiYXBpIn0."
            "5C8xDoSK836lsXifWHwy1gNuXV3LNevthy2FPEHeWAo");
  EXPECT_EQ(SignJWT("", 1700000000),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJpYXQiOjE3MDAwMDAwMDAsIm5hbWUiOiJzdXBlcnZpc29yIiwic3ViIjoiYXBpIn0."
            "AkrzoGeKhPb-k6kplVBqcgAw7fxYO2IwpJ3bI3vOXFw");
  // The bytes 0xFB 0xFF split into the 6-bit groups 62, 63 and 60 (the last padded with two zero
  // bits), which base64url writes as '-', '_' and '8' with no '=' padding. Decoding refuses a
  // trailing '='.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLDecode("-_8"), std::optional<std::string>("\xfb\xff"));
  EXPECT_EQ(Base64URLDecode("-_8="), std::nullopt);
}

TEST(JWTTest, VerifyAcceptsOnlyWellFormedTokensUnderTheKey) {
  std::string good = SignJWT("secret", 1700000000);
  EXPECT_TRUE(VerifyJWT(good, "secret"));
  EXPECT_TRUE(VerifyJWT(SignJWT("", 1), ""));

  // Re-signing a forged body needs the key, so tampering shows as a bad signature.
  std::string forged = good;
  // Flips the low bit of a character in the claims part and leaves the signature unchanged, so
  // only the signature check can catch the change.
  forged[forged.find('.') + 3] ^= 1;
  // Each case names the substring its error message must contain, so the rest of the wording can
  // change freely.
  struct Case {
    const char* name;
    std::string token;
    const char* key;
    const char* want;
  } cases[] = {
      {"wrong key", good, "other", "bad signature"},
      {"tampered claims", forged, "secret", "bad signature"},
      {"two parts", good.substr(0, good.rfind('.')), "secret", "three parts"},
      {"padded signature", good + "=", "secret", "base64url"},
      {"alg none", Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + good.substr(good.find('.')),
       "secret", "HS256"},
      {"empty", "", "secret", "three parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = VerifyJWT(c.token, c.key);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
}

// A known MAC is refused with 409 even when it brings another version. A MAC containing a non-hex
// digit ('G') is refused with 400.
TEST_F(DevBackendTest, RegistrationAnswers201OncePerMACThen409) {
  json first = Register("02:00:00:00:00:01");
  EXPECT_TRUE(first["id"].is_number_integer());
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(Register("02:00:00:00:00:02")["id"], 2);

  auto again = Post("/api/v1/agent/supervisor/",
                    {{"mac_address", "02:00:00:00:00:01"}, {"version", "1.6.7"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);

  auto bad_mac = Post("/api/v1/agent/supervisor/",
                      {{"mac_address", "02:00:00:00:00:0G"}, {"version", "1.6.6"}});
  ASSERT_TRUE(bad_mac);
  EXPECT_EQ(bad_mac->status, 400);
}

TEST_F(DevBackendTest, SignedExchangesRejectMissingOrBadTokens) {
  json reg = {{"mac_address", "02:00:00:00:00:01"}, {"version", "1.6.6"}};
  // Every token fault gives 401, while a valid token without the version header gives 400.
  struct Case {
    const char* name;
    httplib::Headers headers;
    int want;
  } cases[] = {
      {"no token", {{"X-Tavik-Supervisor-Version", "1.6.6"}}, 401},
      {"other key", SupervisorHeaders(Token("another key")), 401},
      {"not a bearer token",
       {{"Authorization", Token()}, {"X-Tavik-Supervisor-Version", "1.6.6"}},
       401},
      {"garbage", SupervisorHeaders("a.b.c"), 401},
      {"no version header", {{"Authorization", "Bearer " + Token()}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No supervisor is registered yet, so the logs path for id 1 is answered by the header checks
    // alone, before any lookup could fail with 404.
    for (const char* path : {"/api/v1/agent/supervisor/", "/api/v1/agent/supervisor/config/",
                             "/api/v1/agent/supervisor/1/logs/"}) {
      auto res = Post(path, reg, c.headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.want) << path << " " << res->body;
    }
  }
  // The association needs the agent variant of the version header.
  Register("02:00:00:00:00:01");
  // Default SupervisorHeaders carry the X-Tavik form of the version header, which this endpoint
  // does not take, hence 400.
  auto res = Post("/api/v1/agent/supervisor/1/associate-to-agent/", {{"agent_secret_key", "x"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;
  EXPECT_EQ(json::parse(res->body)["detail"], "missing header TAVIK_SUPERVISOR_VERSION");
}

TEST_F(DevBackendTest, InjectedFaultsAnswerTheirStatusForTheirCount) {
  // With count 1 the fault answers exactly once and is then used up, so the identical second
  // registration gets 201.
  auto set = Post("/__admin/faults", {{"endpoint", "registration"}, {"status", 500}, {"count", 1}},
                  {});
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 201) << set->body;

  json reg = {{"mac_address", "02:00:00:00:00:01"}, {"version", "1.6.6"}};
  auto failed = Post("/api/v1/agent/supervisor/", reg);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(Post("/api/v1/agent/supervisor/", reg)->status, 201);

  // Without a count the fault stays until it is cleared, and its body is answered as given.
  ASSERT_EQ(Post("/__admin/faults",
                 {{"endpoint", "download_agent"}, {"status", 404}, {"body", "gone"}}, {})
                ->status,
            201);
  // The double slash is an empty environment segment, which serves the shared package.
  std::string url = "/download/agentv2//linux/" + AgentPackageName("1.0.0", "linux", HostArch());
  for (int i = 0; i < 2; ++i) {
    auto res = client_->Get(url.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "gone");
  }
  // Clearing by endpoint removes the lasting fault, and the download succeeds again.
  ASSERT_EQ(client_->Delete("/__admin/faults?endpoint=download_agent")->status, 200);
  EXPECT_EQ(client_->Get(url.c_str())->status, 200);

  // An unknown endpoint name, and a status of 42, which lies outside the HTTP status range, are
  // refused.
  EXPECT_EQ(Post("/__admin/faults", {{"endpoint", "nonsense"}}, {})->status, 400);
  EXPECT_EQ(Post("/__admin/faults", {{"endpoint", "status"}, {"status", 42}}, {})->status, 400);
}

// A stall delays the answer and then handles the request as usual.
TEST_F(DevBackendTest, StalledRequestIsAnsweredAsUsualAfterTheStall) {
  // A stall of 300 ms for a single registration. The elapsed real time is checked below.
  ASSERT_EQ(Post("/__admin/faults", {{"endpoint", "registration"}, {"kind", "stall"}, {"delay_ms", 300}, {"count", 1}},
                 {})
                ->status,
            201);
  json reg = {{"mac_address", "02:00:00:00:00:01"}, {"version", "1.6.6"}};
  auto start = std::chrono::steady_clock::now();
  auto held = Post("/api/v1/agent/supervisor/", reg);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 201) << held->body;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // A negative delay is refused.
  EXPECT_EQ(Post("/__admin/faults", {{"endpoint", "status"}, {"kind", "stall"}, {"delay_ms", -1}}, {})->status, 400);
}

TEST_F(DevBackendTest, StatusReportsNeedARegisteredID) {
  Register("02:00:00:00:00:01");
  json body = {{"status", "installed"}, {"version", "1.6.7"}};
  // Sends a signed PATCH to /api/v1/agent/supervisor/<id>/; the empty id makes the path end in a
  // double slash.
  auto patch = [&](const std::string& id) {
    return client_->Patch(("/api/v1/agent/supervisor/" + id + "/").c_str(), SupervisorHeaders(),
                          body.dump(), "application/json");
  };
  EXPECT_EQ(patch("1")->status, 200);
  EXPECT_EQ(patch("")->status, 404);  // what a supervisor without a stored ID sends after a 409
  EXPECT_EQ(patch("2")->status, 404);
  EXPECT_EQ(patch("x")->status, 404);

  // Only the one valid report changed the state, which holds one supervisor with the reported
  // status and version.
  json state = AdminGet("/state");
  ASSERT_EQ(state["supervisors"].size(), 1u);
  EXPECT_EQ(state["supervisors"][0]["status"], "installed");
  EXPECT_EQ(state["supervisors"][0]["version"], "1.6.7");
}

TEST_F(DevBackendTest, ConfigurationIsReadFromTheFileOnEveryRequest) {
  auto get = [&](const json& request = ConfigRequest()) {
    auto res = Post("/api/v1/agent/supervisor/config/", request);
    EXPECT_TRUE(res);
    return std::make_pair(res->status, res->body);
  };
  // The default configuration installs the demo agent with the package's real checksum.
  auto [status, body] = get();
  // The default answer lists the demo agent at 1.0.0 with an interval of 30 s.
  ASSERT_EQ(status, 200) << body;
  json config = json::parse(body);
  EXPECT_EQ(config["applications"]["agent"]["action_type"], "install");
  EXPECT_EQ(config["applications"]["agent"]["version"], "1.0.0");
  EXPECT_EQ(config["applications"]["agent"]["checksum"], SumOf("linux"));
  EXPECT_EQ(config["next_request_interval_sec"], 30);
  // export_logs is present only when a log upload has been asked for.
  EXPECT_FALSE(config.contains("export_logs"));

  // An operator's edit applies to the next request, including members of unexpected types.
  WriteFile(dir_.path() / "config.json", R"({"applications": {"agent": {"action_type": "stop"},
      "supervisor": {"action_type": "install", "version": "9.9.9", "checksum": "auto"}},
      "next_request_interval_sec": "soon", "supervisor_id": 7})");
  // The edit asks for checksum "auto" for supervisor 9.9.9, gives a text interval and sets a
  // supervisor_id. The lines below show that the agent entry is passed through as written, the
  // text interval and the id are kept, and "auto" becomes empty because no installer of that
  // version exists.
  config = json::parse(get().second);
  EXPECT_EQ(config["applications"]["agent"], json({{"action_type", "stop"}}));
  EXPECT_EQ(config["applications"]["supervisor"]["checksum"], "");  // no such installer
  EXPECT_EQ(config["next_request_interval_sec"], "soon");
  EXPECT_EQ(config["supervisor_id"], 7);

  // A log-upload request asked through the admin API goes out once.
  ASSERT_EQ(client_->Post("/__admin/export-logs")->status, 200);
  // The flag appears in exactly one answer; that answer consumes it.
  EXPECT_EQ(json::parse(get().second)["export_logs"], true);
  EXPECT_FALSE(json::parse(get().second).contains("export_logs"));

  WriteFile(dir_.path() / "config.json", "{ not json");
  // File content that does not parse makes the exchange answer 500.
  EXPECT_EQ(get().first, 500);

  // The admin API replaces the file too; it refuses what is not a JSON object.
  auto put = client_->Put("/__admin/config", R"({"next_request_interval_sec": 45})",
                          "application/json");
  // A PUT replaces the whole file.
  ASSERT_EQ(put->status, 200);
  // The answer equals the stored object, with nothing merged in from the defaults.
  EXPECT_EQ(json::parse(get().second), json({{"next_request_interval_sec", 45}}));
  // An array is valid JSON but not an object, so it is refused with 400.
  EXPECT_EQ(client_->Put("/__admin/config", "[1]", "application/json")->status, 400);
}

// The spreading rule on its own: where the time to the slot would be too short or the interval is
// one it cannot spread.
TEST(SpreadIntervalTest, NeverLongerThanAskedNorShorterThanTheMinimum) {
  // Tracing the first case: now 1300 modulo 600 is 100 and the slot is 500, so the answer is 400
  // s. With slot 100 and now 1301 the slot passed 1 s ago, giving 599, and landing exactly on it
  // gives a whole 600. A slot only 10 s away (slot 110) is less than the 30 s minimum, so the
  // answer is 30. An interval of 30 or 10 comes back unchanged, and so does 5000.
  struct Case {
    const char* name;
    std::int64_t interval;
    std::int64_t slot;  // the key, taken modulo the interval
    std::int64_t now;
    std::int64_t want;
  } cases[] = {
      {"slot ahead", 600, 500, 1200 + 100, 400},
      {"slot just passed", 600, 100, 1200 + 101, 599},
      {"right on the slot: a whole interval", 600, 100, 1200 + 100, 600},
      {"slot sooner than the minimum", 600, 110, 1200 + 100, 30},
      {"minimum interval", 30, 7, 1000, 30},
      {"below the minimum: as asked", 10, 3, 1000, 10},
      {"above the maximum: as asked", 5000, 7, 1000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The slot goes in as an unsigned key. Every case keeps it below the interval, so taking it
    // modulo the interval leaves it as written.
    EXPECT_EQ(SpreadInterval(c.interval, static_cast<std::uint64_t>(c.slot), c.now), c.want);
  }
}

// With --spread-intervals a fleet asking at one instant gets intervals that land each host on a
// slot of its own, the slots spread evenly over the interval, and a host keeps its slot.
TEST_F(DevBackendTest, SpreadingHandsEachHostTheTimeToItsOwnSlot) {
  // The fake clock starts at 1,800,000,000 s, which is exactly 0 modulo 600. It moves only on
  // Advance, so all 300 hosts below ask at the same instant.
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1'800'000'000)));
  Options o;
  o.spread_intervals = true;
  o.clock = &clock;
  // Replaces the fixture's backend with one that spreads intervals and reads the fake clock.
  StartBackend(std::move(o));
  ASSERT_EQ(client_->Put("/__admin/config", R"({"next_request_interval_sec": 600})",
                         "application/json")
                ->status,
            200);
  // The id goes into applications.supervisor.id; id 0 stands for a host without an ID, which is
  // spread by hostname instead.
  auto ask = [&](std::int64_t id, const std::string& hostname = "host") {
    json request = ConfigRequest();
    request["applications"]["supervisor"]["id"] = id;
    request["hostname"] = hostname;
    auto res = Post("/api/v1/agent/supervisor/config/", request);
    EXPECT_TRUE(res && res->status == 200);
    return json::parse(res->body)["next_request_interval_sec"].get<std::int64_t>();
  };
  auto now = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch())
        .count();
  };

  constexpr int kHosts = 300;
  // A host's slot, where the answer reached it (not when it was less than the minimum away).
  std::vector<std::int64_t> slot(kHosts + 1, -1);
  // Ten one-minute buckets of the 600 s interval. About 30 hosts are expected in each, and the
  // check below accepts 12 to 50 to allow for chance.
  std::vector<int> per_minute(10);
  for (int id = 1; id <= kHosts; ++id) {
    std::int64_t interval = ask(id);
    ASSERT_GE(interval, 30);
    ASSERT_LE(interval, 600);
    // (now + interval) modulo 600 is where the host lands within the interval. For example, an
    // interval of 437 from now ≡ 0 lands at second 437, which falls in minute 7. An answer of
    // exactly 30 may be the minimum rather than the slot, so it records no slot.
    ++per_minute[(now() + interval) % 600 / 60];
    if (interval > 30) slot[id] = (now() + interval) % 600;
  }
  // Even: each minute of the interval holds its tenth of the fleet, give or take what chance
  // allows for 300 hosts.
  for (int n : per_minute) EXPECT_TRUE(n >= 12 && n <= 50) << n;

  // Later, and at an arbitrary moment, a host asking is sent to the same slot (unless that is
  // less than the minimum away).
  clock.Advance(std::chrono::seconds(1234));
  // Advancing 1234 s leaves now at 34 modulo 600, off the interval boundary. Every seventh host is
  // asked again and must land on the slot recorded earlier.
  for (int id = 1; id <= kHosts; id += 7) {
    std::int64_t interval = ask(id);
    if (interval > 30 && slot[id] >= 0) {
      EXPECT_EQ((now() + interval) % 600, slot[id]) << id;
    }
  }

  // A host without an ID is spread by its host name; the answer is stable for it.
  std::int64_t unnamed = ask(0, "host-a");
  // The same name gives the same answer at the same instant. More than 10 distinct answers from 20
  // names shows that names spread rather than collapse onto one slot.
  EXPECT_EQ(ask(0, "host-a"), unnamed);
  std::set<std::int64_t> by_name;
  for (int i = 0; i < 20; ++i) by_name.insert(ask(0, "host-" + std::to_string(i)));
  EXPECT_GT(by_name.size(), 10u);

  // Only an integer interval in range is spread; the rest of the answer is left alone.
  ASSERT_EQ(client_->Put("/__admin/config",
                         R"({"next_request_interval_sec": 20, "applications": {}})",
                         "application/json")
                ->status,
            200);
  // 20 is below the 30 s minimum, so it is returned unspread. The empty applications object does
  // not stop the answer.
  EXPECT_EQ(ask(5), 20);
}

TEST_F(DevBackendTest, ConfigurationRequestsMustHaveTheWireFormat) {
  json no_supervisor = ConfigRequest();
  no_supervisor["applications"].erase("supervisor");
  json text_id = ConfigRequest();
  text_id["applications"]["supervisor"]["id"] = "1";
  json bad_agent_status = ConfigRequest();
  bad_agent_status["applications"]["agent"]["status"] = 3;
  json nested_machine = ConfigRequest();
  nested_machine.erase("cpu_arch");
  // Each case changes one member of an otherwise valid request: an unknown request_reason, a
  // missing supervisor entry, the id given as text, an agent status of 3, or a missing top-level
  // cpu_arch.
  struct Case {
    const char* name;
    json body;
  } cases[] = {{"unknown reason", ConfigRequest("linux", "bored")},
               {"no supervisor entry", no_supervisor},
               {"text id", text_id},
               {"agent status out of range", bad_agent_status},
               {"missing machine member", nested_machine}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/v1/agent/supervisor/config/", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
  }
}

TEST_F(DevBackendTest, LogUploadChecksItsBody) {
  Register("02:00:00:00:00:01");
  // supervisor_id and every context value travel as strings, and the timestamp is in UTC with a Z.
  json upload = {{"supervisor_id", "1"},
                 {"timestamp", "2024-05-01T10:00:00Z"},
                 {"reason", "api_requested"},
                 {"log_lines", {"a", "b"}},
                 {"context", {{"agent_count", "0"}, {"os", ""}, {"version", "1.6.6"}}}};
  auto ok = Post("/api/v1/agent/supervisor/1/logs/", upload);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201);

  json null_lines = upload;
  null_lines["log_lines"] = nullptr;
  // Null log_lines are accepted like an empty list.
  EXPECT_EQ(Post("/api/v1/agent/supervisor/1/logs/", null_lines)->status, 201);

  json local_time = upload;
  local_time["timestamp"] = "2024-05-01T10:00:00+02:00";
  json numeric_context = upload;
  numeric_context["context"]["agent_count"] = 0;
  // A timestamp with a +02:00 offset and a numeric context value are each refused. Id 2 was never
  // registered, so its upload gets 404.
  EXPECT_EQ(Post("/api/v1/agent/supervisor/1/logs/", local_time)->status, 400);
  EXPECT_EQ(Post("/api/v1/agent/supervisor/1/logs/", numeric_context)->status, 400);
  EXPECT_EQ(Post("/api/v1/agent/supervisor/2/logs/", upload)->status, 404);
}

TEST_F(DevBackendTest, EnrolmentKeysAndAssociation) {
  // Enrolment takes the deployment key and a name and returns an integer agent_id; without the key
  // it is 400.
  auto enrol = Post("/api/v1/agent/deploy/", {{"deployment_key", "Dkey"}, {"name", "host_a"}}, {});
  ASSERT_TRUE(enrol);
  ASSERT_EQ(enrol->status, 201);
  json agent = json::parse(enrol->body);
  ASSERT_TRUE(agent["agent_id"].is_number_integer());
  EXPECT_EQ(agent["name"], "host_a");
  EXPECT_EQ(Post("/api/v1/agent/deploy/", {{"name", "host_a"}}, {})->status, 400);

  // The key comes as a JSON string.
  std::string id = std::to_string(agent["agent_id"].get<std::int64_t>());
  // The key endpoint answers with a JSON string of 32 characters; a non-numeric id such as d12
  // gets 404.
  auto key_res = client_->Get(("/api/v1/agent/install/" + id + "/key/").c_str());
  ASSERT_TRUE(key_res);
  ASSERT_EQ(key_res->status, 200);
  json key = json::parse(key_res->body);
  ASSERT_TRUE(key.is_string());
  EXPECT_EQ(key.get<std::string>().size(), 32u);
  EXPECT_EQ(client_->Get("/api/v1/agent/install/d12/key/")->status, 404);

  Register("02:00:00:00:00:01");
  std::string assoc = "/api/v1/agent/supervisor/1/associate-to-agent/";
  // key is a json string, so it is embedded as a string value. The association needs AgentHeaders,
  // and an unregistered supervisor 9 gets 404.
  EXPECT_EQ(Post(assoc, {{"agent_secret_key", key}}, AgentHeaders())->status, 200);
  EXPECT_EQ(Post("/api/v1/agent/supervisor/9/associate-to-agent/", {{"agent_secret_key", key}},
                 AgentHeaders())
                ->status,
            404);
  json state = AdminGet("/state");
  EXPECT_EQ(state["supervisors"][0]["agent_id"], agent["agent_id"]);

  // Withdrawal: the key travels in a header whose name the supervisor writes in canonical form.
  httplib::Headers withdraw = {{"Tavik_agent_key", key.get<std::string>()}};
  // The first withdrawal removes the key, so repeating it gets 404. Without the header it is 400.
  // An association that uses the withdrawn key then gets 404.
  EXPECT_EQ(client_->Delete("/api/v1/agent/key/", withdraw)->status, 200);
  EXPECT_EQ(client_->Delete("/api/v1/agent/key/", withdraw)->status, 404);
  EXPECT_EQ(client_->Delete("/api/v1/agent/key/")->status, 400);
  EXPECT_EQ(Post(assoc, {{"agent_secret_key", key}}, AgentHeaders())->status, 404);
}

TEST_F(DevBackendTest, ErrorTrackingItemsAreAcceptedAndRecorded) {
  json item = {{"access_token", "0123456789abcdef0123456789abcdef"},
               {"data", {{"level", "error"}, {"body", {{"message", {{"body", "boom"}}}}}}}};
  // Error-tracking items are posted without supervisor headers, and an accepted item answers err
  // 0.
  auto res = Post("/api/1/item/", item, {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["err"], 0);
  EXPECT_EQ(Post("/api/1/item/", json("not an object"), {})->status, 400);

  json recorded = AdminGet("/requests?endpoint=error_item&min=1");
  // Two requests are recorded, the refused non-object one included, so recording happens whatever
  // the answer was.
  ASSERT_EQ(recorded["requests"].size(), 2u);
  EXPECT_EQ(recorded["requests"][0]["json"], item);
}

TEST_F(DevBackendTest, ErrorTrackingChecksTheTokenWhenConfigured) {
  Options o;
  o.rollbar_token = "0123456789abcdef0123456789abcdef";
  StartBackend(o);
  // Once a token is configured, a wrong access_token in the body gets 403. The correct token is
  // also accepted in the header, with an empty body.
  EXPECT_EQ(Post("/api/1/item/", {{"access_token", "wrong"}}, {})->status, 403);
  EXPECT_EQ(Post("/api/1/item/", json::object(),
                 {{"X-Rollbar-Access-Token", "0123456789abcdef0123456789abcdef"}})
                ->status,
            200);
}

TEST_F(DevBackendTest, AgentPackagesDownloadWithTheAnnouncedChecksum) {
  // The demo agent on disk is the expected content of every shared package.
  std::string demo = ReadFile(DefaultDemoAgentPath());
  ASSERT_FALSE(demo.empty());
  for (const char* os : {"linux", "darwin"}) {
    SCOPED_TRACE(os);
    std::string name = AgentPackageName("1.0.0", os, HostArch());
    // Any environment, the empty one included, gets the shared package.
    for (const char* env : {"", "DEV"}) {
      auto res = client_->Get(fmt::format("/download/agentv2/{}/{}/{}", env, os, name).c_str());
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      EXPECT_EQ(Sha256Hex(res->body), SumOf(os));
      // Each package holds exactly one entry, tavik-agent, as a regular file with mode 0755.
      auto entries = ReadArchive(res->body);
      ASSERT_EQ(entries.size(), 1u);
      const auto& agent = entries["tavik-agent"];
      EXPECT_EQ(agent.type, static_cast<unsigned>(AE_IFREG));
      EXPECT_EQ(agent.perm, 0755u);
      EXPECT_EQ(agent.content, demo);
    }
  }
  // A package built for one environment takes precedence there only.
  auto built = Post("/__admin/agent-packages",
                    {{"version", "1.0.0"}, {"env", "DEV"}, {"script", "#!/bin/sh\nexit 3\n"}}, {});
  // Built for DEV only: DEV downloads return the new package and its announced checksum, while
  // PROD still gets the shared one.
  ASSERT_TRUE(built);
  ASSERT_EQ(built->status, 201) << built->body;
  std::string name = AgentPackageName("1.0.0", "linux", HostArch());
  auto dev = client_->Get(("/download/agentv2/DEV/linux/" + name).c_str());
  EXPECT_EQ(Sha256Hex(dev->body), json::parse(built->body)["sha256"]);
  EXPECT_EQ(ReadArchive(dev->body)["tavik-agent"].content, "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(Sha256Hex(client_->Get(("/download/agentv2/PROD/linux/" + name).c_str())->body),
            SumOf("linux"));

  // Plain and percent-encoded .. segments must not reach files outside the download tree, such as
  // config.json. They are answered 404 like a missing file.
  for (const char* bad : {"/download/agentv2//linux/missing.zip", "/download/agentv2/../x/y",
                          "/download/..%2Fconfig.json", "/download/agentv2/%2E%2E/linux/x"}) {
    SCOPED_TRACE(bad);
    auto res = client_->Get(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

// What the backend serves is signed for what it is, as Debian's minisign itself verifies.
TEST_F(DevBackendTest, PackagesAreSignedWithTheDevelopmentKeyUnlessAskedNotTo) {
  // The public key lies next to the default signing key with the .pub extension.
  std::string pub = DefaultSigningKeyPath().replace_extension(".pub").string();
  // Fetches the package and its .minisig, writes both under check/, and runs the minisign tool on
  // them with its output captured in a file. The exit code must be 0 and the trusted comment must
  // name kind, version, OS and architecture. The ASSERTs leave only the lambda.
  auto verify = [&](const std::string& path, const std::string& comment) {
    auto pkg = client_->Get(path.c_str());
    auto sig = client_->Get((path + ".minisig").c_str());
    ASSERT_TRUE(pkg && sig);
    ASSERT_EQ(sig->status, 200) << path;
    testing::WriteFile(dir_.path() / "check/pkg", pkg->body);
    testing::WriteFile(dir_.path() / "check/pkg.minisig", sig->body);
    std::string out = (dir_.path() / "check/out").string();
    int rc = std::system(fmt::format("minisign -V -p {} -m {} > {} 2>&1", pub,
                                     (dir_.path() / "check/pkg").string(), out)
                             .c_str());
    EXPECT_EQ(rc, 0) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("Trusted comment: " + comment + "\n"), std::string::npos)
        << ReadFile(out);
  };
  const std::string arch = HostArch();
  verify("/download/agentv2/DEV/linux/" + AgentPackageName("1.0.0", "linux", arch),
         "tavik-package agent 1.0.0 linux " + arch);
  // Building a DEV installer gives the verify call below something to fetch.
  ASSERT_EQ(Post("/__admin/installers", {{"version", "1.7.0"}, {"env", "DEV"}, {"script", "x"}}, {})
                ->status,
            201);
  verify("/download/supervisor/DEV/linux/" + InstallerName("1.7.0", "linux", arch),
         "tavik-package supervisor 1.7.0 linux " + arch);
  // The signature's own exchange: a fault set for the package's leaves it alone.
  json recorded = AdminGet("/requests?endpoint=download_signature");
  // Two signature fetches were made, one per verify call.
  EXPECT_EQ(recorded["requests"].size(), 2u);

  // Unsigned on request: an earlier signature goes.
  auto built = Post("/__admin/agent-packages", {{"version", "1.0.0"}, {"signed", false}}, {});
  // Without env the build replaces the shared package. signed false drops its signature, so the
  // answer's signature is empty and the .minisig download gets 404. A non-boolean signed is
  // refused.
  ASSERT_EQ(built->status, 201) << built->body;
  EXPECT_EQ(json::parse(built->body)["signature"], "");
  auto sig = client_->Get(
      ("/download/agentv2//linux/" + AgentPackageName("1.0.0", "linux", arch) + ".minisig").c_str());
  EXPECT_EQ(sig->status, 404);
  EXPECT_EQ(Post("/__admin/agent-packages", {{"version", "1.0.0"}, {"signed", "no"}}, {})->status,
            400);
}

TEST_F(DevBackendTest, InstallersHaveTheExpectedLayout) {
  auto built = Post("/__admin/installers",
                    {{"version", "1.7.0"}, {"script", "#!/bin/sh\necho new\n"}}, {});
  ASSERT_TRUE(built);
  ASSERT_EQ(built->status, 201) << built->body;
  // The answer names the installer and gives its checksum, which must match the downloaded bytes.
  json info = json::parse(built->body);
  std::string name = "TavikSupervisorInstall-linux-" + HostArch() + "-v1.7.0.tar.gz";
  EXPECT_EQ(info["name"], name);

  auto res = client_->Get(("/download/supervisor/DEV/linux/" + name).c_str());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(Sha256Hex(res->body), info["sha256"]);
  auto entries = ReadArchive(res->body);
  // operator[] inserts an empty entry for a missing path, and that entry's type 0 fails the
  // comparison, so a missing directory is reported here.
  for (const char* d : {"Payload/", "Payload/Library/", "Payload/Library/TavikSupervisor/",
                        "Payload/Library/TavikSupervisor/1.7.0/"}) {
    EXPECT_EQ(entries[d].type, static_cast<unsigned>(AE_IFDIR)) << d;
  }
  const auto& exe = entries["Payload/Library/TavikSupervisor/1.7.0/TavikSupervisorService"];
  EXPECT_EQ(exe.type, static_cast<unsigned>(AE_IFREG));
  EXPECT_EQ(exe.perm, 0755u);
  EXPECT_EQ(exe.content, "#!/bin/sh\necho new\n");

  // An installer placed by hand is served too, and "auto" names its checksum.
  WriteFile(dir_.path() / "downloads/supervisor/linux" /
                InstallerName("1.8.0", "linux", HostArch()),
            "placed by a test");
  // A hand-placed installer file in downloads/supervisor/linux is found by its name, and "auto"
  // becomes the SHA-256 of its exact content.
  WriteFile(dir_.path() / "config.json",
            R"({"applications": {"supervisor": {"action_type": "install", "version": "1.8.0",
                "checksum": "auto"}}})");
  auto config = Post("/api/v1/agent/supervisor/config/", ConfigRequest());
  EXPECT_EQ(json::parse(config->body)["applications"]["supervisor"]["checksum"],
            Sha256Hex("placed by a test"));

  // Refused: a version containing a path, a missing script, and the darwin OS.
  EXPECT_EQ(Post("/__admin/installers", {{"version", "../1"}, {"script", "x"}}, {})->status, 400);
  EXPECT_EQ(Post("/__admin/installers", {{"version", "1.9.0"}}, {})->status, 400);
  EXPECT_EQ(
      Post("/__admin/installers", {{"version", "1.9.0"}, {"os", "darwin"}, {"script", "x"}}, {})
          ->status,
      400);
}

TEST_F(DevBackendTest, RequestsAreRecordedWithHeadersAndBody) {
  Register("02:00:00:00:00:01");
  // Besides the registration, one unknown path (404) and one wrong method (405) are recorded,
  // which makes three.
  ASSERT_EQ(client_->Get("/nowhere")->status, 404);
  ASSERT_EQ(client_->Get("/api/v1/agent/supervisor/")->status, 405);

  json all = AdminGet("/requests");
  ASSERT_EQ(all["requests"].size(), 3u);  // admin requests are not recorded
  const json& reg = all["requests"][0];
  EXPECT_EQ(reg["method"], "POST");
  EXPECT_EQ(reg["path"], "/api/v1/agent/supervisor/");
  EXPECT_EQ(reg["endpoint"], "registration");
  EXPECT_EQ(reg["status"], 201);
  EXPECT_EQ(reg["headers"]["X-Tavik-Supervisor-Version"], "1.6.6");
  EXPECT_EQ(reg["json"]["mac_address"], "02:00:00:00:00:01");
  EXPECT_EQ(json::parse(reg["response_body"].get<std::string>())["id"], 1);
  // Arrival times to the millisecond, so that a fleet's requests can be counted per second.
  EXPECT_TRUE(std::regex_match(reg["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << reg["time"];
  // A path that matches no endpoint is recorded with an empty endpoint name.
  EXPECT_EQ(all["requests"][1]["endpoint"], "");
  EXPECT_EQ(all["requests"][2]["status"], 405);

  // since is exclusive: since=1 leaves seqs 2 and 3. Of those, only seq 3 is a GET whose path
  // matches /api/v1/.*, since seq 2 was /nowhere.
  json filtered = AdminGet("/requests?method=GET&path=/api/v1/.*&since=1");
  ASSERT_EQ(filtered["requests"].size(), 1u);
  EXPECT_EQ(filtered["requests"][0]["seq"], 3);
  json since = AdminGet("/requests?since=2");
  ASSERT_EQ(since["requests"].size(), 1u);
  EXPECT_EQ(since["requests"][0]["seq"], 3);
  EXPECT_EQ(since["last_seq"], 3);
  // "(" is not a valid regular expression, so the query is refused with 400.
  EXPECT_EQ(client_->Get("/__admin/requests?path=(")->status, 400);

  ASSERT_EQ(client_->Delete("/__admin/requests")->status, 200);
  EXPECT_EQ(AdminGet("/requests")["requests"].size(), 0u);
}

TEST_F(DevBackendTest, RequestQueriesWaitForTheirMatches) {
  // The query is answered once the request it waits for arrives, not before.
  auto waiting = std::async(std::launch::async, [this] {
    // A client of its own with a 60 s read timeout, so the long poll does not share client_ with
    // the registration sent from this thread.
    httplib::Client admin("127.0.0.1", backend_->http_port());
    admin.set_read_timeout(60, 0);
    auto res = admin.Get("/__admin/requests?endpoint=registration&min=1&timeout_ms=60000");
    return std::make_pair(res->status, json::parse(res->body));
  });
  // No answer after 200 ms shows that the query blocks until a matching request arrives.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  Register("02:00:00:00:00:01");
  auto [status, body] = waiting.get();
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body["complete"]);
  EXPECT_EQ(body["requests"].size(), 1u);
}

TEST_F(DevBackendTest, RequestQueriesTimeOutWith408) {
  base::FakeClock clock;
  Options o;
  o.clock = &clock;
  StartBackend(o);
  auto waiting = std::async(std::launch::async, [this] {
    return client_->Get("/__admin/requests?endpoint=registration&min=1&timeout_ms=5000");
  });
  // Waits until the backend's query sleeps on the fake clock; advancing earlier could happen
  // before the wait starts and be missed.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Advancing 5 s equals the 5000 ms timeout, so the query ends with 408 and complete false.
  clock.Advance(std::chrono::seconds(5));
  auto res = waiting.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 408);
  EXPECT_FALSE(json::parse(res->body)["complete"]);
}

TEST_F(DevBackendTest, StopEndsWaitingQueries) {
  base::FakeClock clock;  // never advanced: only Stop can end the wait
  Options o;
  o.clock = &clock;
  StartBackend(o);
  auto waiting = std::async(std::launch::async, [this] {
    return client_->Get("/__admin/requests?endpoint=registration&min=1&timeout_ms=60000");
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  auto start = std::chrono::steady_clock::now();
  // Stop must end the blocked query well before its 60 s timeout.
  backend_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Only joins the request; its answer is not checked.
  waiting.get();
}

// libcurl, the client the supervisor itself uses, with the generated CA as the only trust anchor.
struct CurlResult {
  CURLcode code;
  long status;
  std::string body;
};
// Status stays 0 when no HTTP answer arrived. timeout_ms bounds the whole transfer, reading
// included.
CurlResult CurlRequest(const std::string& url, const std::string& ca_file,
                       const std::vector<std::string>& headers = {},
                       const std::string* post_body = nullptr, long timeout_ms = 20000) {
  CurlResult out{CURLE_OK, 0, {}};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  struct curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (post_body != nullptr) {
    // POSTFIELDS points into post_body without copying it, which holds because post_body outlives
    // curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  // An empty ca_file leaves CAINFO at libcurl's default; the plain HTTP callers pass it empty.
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  // With CAPATH cleared, the CAINFO file is the one source of trusted certificates.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // The unary + turns the captureless lambda into a plain function pointer. curl_easy_setopt is
  // variadic and cannot convert the closure itself.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* p, size_t size, size_t n, void* user) -> size_t {
                     static_cast<std::string*>(user)->append(p, size * n);
                     return size * n;
                   });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  return out;
}

TEST_F(DevBackendTest, HTTPSIsTrustedThroughTheGeneratedCA) {
  Options o;
  o.tls = true;
  StartBackend(o);
  // In TLS mode the backend's ready.json has an https section and names its CA file in certs/.
  json ready = json::parse(ReadFile(dir_.path() / "ready.json"));
  ASSERT_TRUE(ready.contains("https"));
  std::string ca = ready["ca_file"];
  EXPECT_EQ(ca, (dir_.path() / "certs/ca.pem").string());
  // Both the IP address and the name must verify, so the server certificate has to cover both.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string url = fmt::format("https://{}:{}/download/agentv2//linux/{}", host,
                                  backend_->https_port(),
                                  AgentPackageName("1.0.0", "linux", HostArch()));
    CurlResult res = CurlRequest(url, ca);
    ASSERT_EQ(res.code, CURLE_OK) << curl_easy_strerror(res.code);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Sha256Hex(res.body), SumOf("linux"));
  }
  // Another CA does not vouch for the server.
  TempDir other;
  // A second CA generated elsewhere must fail verification with CURLE_PEER_FAILED_VERIFICATION.
  auto other_ca = GenerateCertificates(other.path());
  ASSERT_TRUE(other_ca);
  CurlResult untrusted = CurlRequest(ready["https"]["admin_url"].get<std::string>() + "/ready",
                                 other_ca->ca_cert.string());
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);

  json recorded = AdminGet("/requests?endpoint=download_agent");
  // Only the two package downloads are recorded under download_agent; the refused handshake made
  // no request.
  ASSERT_EQ(recorded["requests"].size(), 2u);
  EXPECT_EQ(recorded["requests"][0]["scheme"], "https");

  // A full log upload (200 lines) over HTTPS, sent the way the supervisor sends it.
  Register("02:00:00:00:00:01");
  // 200 lines of 120 characters each make a body of well over 24 KB, sent with libcurl's headers
  // the way the supervisor sends it. The answer reports the number of lines it took.
  json upload = {{"supervisor_id", "1"},
                 {"timestamp", "2024-05-01T10:00:00Z"},
                 {"reason", "api_requested"},
                 {"log_lines", std::vector<std::string>(200, std::string(120, 'x'))},
                 {"context", json::object()}};
  std::string body = upload.dump();
  CurlResult uploaded = CurlRequest(
      ready["https"]["api_base_url"].get<std::string>() + "/agent/supervisor/1/logs/", ca,
      {"Authorization: Bearer " + Token(), "X-Tavik-Supervisor-Version: 1.6.6",
       "Content-Type: application/json"},
      &body);
  ASSERT_EQ(uploaded.code, CURLE_OK) << curl_easy_strerror(uploaded.code);
  EXPECT_EQ(uploaded.status, 201) << uploaded.body;
  EXPECT_EQ(json::parse(uploaded.body)["lines"], 200);
}

// Each kind of injected misbehaviour, seen through libcurl as the supervisor sees it, on the
// configuration exchange; every fault here holds for one request, and the next is answered.
TEST_F(DevBackendTest, FaultKindsMisbehaveAsAPeerOrNetworkWould) {
  // Plain HTTP, so no CA file is needed.
  const std::string url = backend_->BaseURL(false) + "/api/v1/agent/supervisor/config/";
  const std::string body = ConfigRequest().dump();
  auto config = [&](long timeout_ms = 20000) {
    return CurlRequest(url, "",
                       {"Authorization: Bearer " + Token(), "X-Tavik-Supervisor-Version: 1.6.6",
                        "Content-Type: application/json"},
                       &body, timeout_ms);
  };
  // Size of a normal answer, taken before any fault and compared after each fault to show that the
  // next request is answered normally again.
  const std::size_t answer_size = config().body.size();
  ASSERT_GT(answer_size, 10u);

  struct Case {
    json fault;
    std::function<void(const CurlResult&)> check;
    long timeout_ms = 20000;
  };
  // Each case pairs a fault with what libcurl sees. reset gives a receive error or nothing at all,
  // with status 0. truncate gives half the answer and CURLE_PARTIAL_FILE. garbage gives 1000 bytes
  // that are not JSON. huge gives 3 << 20 = 3,145,728 bytes that are still valid JSON. endless
  // gives data until the 1000 ms client timeout. clock shifts the server's time. status gives a
  // fixed answer.
  const Case cases[] = {
      {{{"kind", "reset"}},
       [](const CurlResult& r) {
         EXPECT_TRUE(r.code == CURLE_RECV_ERROR || r.code == CURLE_GOT_NOTHING)
             << curl_easy_strerror(r.code);
         EXPECT_EQ(r.status, 0);
       }},
      {{{"kind", "truncate"}},
       [&](const CurlResult& r) {
         EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(r.code);
         // Integer division, so a 203-byte answer would be cut to 101 bytes.
         EXPECT_EQ(r.body.size(), answer_size / 2);
       }},
      {{{"kind", "garbage"}, {"size", 1000}},
       [](const CurlResult& r) {
         EXPECT_EQ(r.code, CURLE_OK);
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body.size(), 1000u);
         // With allow_exceptions false, parse returns a discarded value instead of throwing.
         EXPECT_TRUE(json::parse(r.body, nullptr, false).is_discarded());
       }},
      {{{"kind", "huge"}, {"size", 3 << 20}},
       [](const CurlResult& r) {
         EXPECT_EQ(r.code, CURLE_OK);
         ASSERT_EQ(r.body.size(), 3u << 20);
         // The size is asserted first so that a short body is reported rather than parsed.
         EXPECT_EQ(json::parse(r.body)["next_request_interval_sec"], 60);
       }},
      {{{"kind", "endless"}},
       [](const CurlResult& r) {
         EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
         EXPECT_GT(r.body.size(), 0u);
       },
       1000},
      {{{"kind", "clock"}, {"offset_s", -86400}},
       [](const CurlResult& r) {
         // A server clock one day behind puts a fresh token more than 300 s off, so it is refused.
         // A 60 s offset stays within that range.
         EXPECT_EQ(r.status, 401);
         EXPECT_NE(r.body.find("more than 300 s from the server's time"), std::string::npos)
             << r.body;
       }},
      {{{"kind", "clock"}, {"offset_s", 60}},
       [](const CurlResult& r) { EXPECT_EQ(r.status, 200) << r.body; }},
      {{{"kind", "status"}, {"status", 200}, {"body", R"({"applications": []})"}},
       [](const CurlResult& r) { EXPECT_EQ(r.body, R"({"applications": []})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    json fault = c.fault;
    // Each fault is set for the configuration endpoint with count 1, so the request right after it
    // must be normal.
    fault["endpoint"] = "configuration";
    fault["count"] = 1;
    auto set = Post("/__admin/faults", fault, {});
    ASSERT_EQ(set->status, 201) << set->body;
    c.check(config(c.timeout_ms));
    CurlResult next = config();
    EXPECT_EQ(next.code, CURLE_OK);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body.size(), answer_size);
  }

  // A stall answers, late, what the exchange would have answered.
  ASSERT_EQ(Post("/__admin/faults",
                 {{"endpoint", "configuration"}, {"kind", "stall"}, {"delay_ms", 300}, {"count", 1}},
                 {})
                ->status,
            201);
  auto start = std::chrono::steady_clock::now();
  CurlResult stalled = config();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.body.size(), answer_size);

  // Refused: an unknown kind, a negative delay, a size given as text, and a fractional offset.
  for (const char* bad : {R"({"endpoint": "status", "kind": "slow"})",
                          R"({"endpoint": "status", "delay_ms": -1})",
                          R"({"endpoint": "status", "size": "big"})",
                          R"({"endpoint": "status", "offset_s": 1.5})"}) {
    EXPECT_EQ(client_->Post("/__admin/faults", bad, "application/json")->status, 400) << bad;
  }
}

// A child process whose standard output the test reads line by line.
class Child {
 public:
  // The child's stdout is the pipe's write end, and its copy of the read end is closed. extra_env
  // entries come before the inherited variables. env_text keeps the strings alive until
  // posix_spawn has copied them. The parent closes its write end so that reading ends when the
  // child exits.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  // Kills and reaps a child that is still running. Signal sets pid_ to -1, so a child already
  // waited for is left alone.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  // The next line holding `text` (blocking); empty at the end of the output.
  std::string LineWith(const std::string& text) {
    char buf[65536];
    // fgets reads at most 65535 bytes; a longer line arrives in pieces, and each piece is checked
    // on its own.
    while (std::fgets(buf, sizeof(buf), out_) != nullptr) {
      std::string line = buf;
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }
  // Sends `sig` and returns the wait status.
  int Signal(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped. With sig 0 nothing is delivered, so the call simply waits for the
    // child to exit by itself.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(DevBackendBinaryTest, ServesUntilSIGTERMAndExitsZero) {
  TempDir dir;
  // The trailing newline in the key file must be ignored, as the 201 below shows.
  WriteFile(dir.path() / "key", std::string(kKey) + "\n");
  Child child({TAVIK_DEVBACKEND_PATH, "--data-dir", dir.path().string(), "--jwt-key-file",
               (dir.path() / "key").string(), "--agent-version", "2.0.0", "--agent-version",
               "2.1.0"},
              {});
  // Blocks until the backend prints its READY line; the JSON after the first '{' equals
  // ready.json.
  std::string ready_line = child.LineWith("READY ");
  ASSERT_FALSE(ready_line.empty());
  json ready = json::parse(ready_line.substr(ready_line.find('{')));
  EXPECT_EQ(ready, json::parse(ReadFile(dir.path() / "ready.json")));
  // The two --agent-version flags lead to four announced packages.
  EXPECT_EQ(ready["agent_packages"].size(), 4u);

  httplib::Client client("127.0.0.1", ready["http"]["port"].get<int>());
  auto res = client.Post("/api/v1/agent/supervisor/", SupervisorHeaders(),
                         R"({"mac_address":"02:00:00:00:00:01","version":"1.6.6"})",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);  // the key was read from the file without its line end
  // Each handled request is logged on stdout as method, path, endpoint in brackets, and status.
  EXPECT_FALSE(child.LineWith("POST /api/v1/agent/supervisor/ [registration] -> 201").empty());
  // The default configuration names the first version given.
  EXPECT_EQ(json::parse(ReadFile(dir.path() / "config.json"))["applications"]["agent"]["version"],
            "2.0.0");

  // SIGTERM is a clean shutdown with exit status 0.
  int status = child.Signal(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DevBackendBinaryTest, RefusesBadFlags) {
  // Refused flag sets: a missing data directory, a missing key, port 70000 (above 65535), a host
  // name as the listen address, and an unknown flag. Each must exit with status 2 and never print
  // READY.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--jwt-key", "k"}, {"--data-dir", "/tmp"},
        {"--data-dir", "/tmp", "--jwt-key", "k", "--http-port", "70000"},
        {"--data-dir", "/tmp", "--jwt-key", "k", "--listen", "localhost"},
        {"--data-dir", "/tmp", "--jwt-key", "k", "--bogus", "1"}}) {
    std::vector<std::string> argv = {TAVIK_DEVBACKEND_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, {});
    EXPECT_EQ(child.LineWith("READY"), "");
    // Signal 0 only probes the process, so this just waits for the child to exit by itself.
    int status = child.Signal(0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

TEST(DemoAgentTest, LogsItsEnvironmentWithoutTheSecretAndStopsOnSIGTERM) {
  TempDir dir;
  std::string log = (dir.path() / "agent.log").string();
  // The extra variables come before the inherited environment; the log path lies in the test's own
  // directory.
  Child agent({DefaultDemoAgentPath().string()},
              {"DEMO_AGENT_LOG=" + log, "AGENT_ID=42", "AGENT_SECRET_KEY=abcdefghijklmnopqrst",
               "TAVIK_PRIVATE_IPV4=10.1.2.3"});
  EXPECT_NE(agent.LineWith("AGENT_ID=42"), "");
  EXPECT_NE(agent.LineWith("TAVIK_PRIVATE_IPV4=10.1.2.3"), "");
  std::string key_line = agent.LineWith("AGENT_SECRET_KEY=");
  // The 20-character key is printed as 15 asterisks followed by its last five characters.
  EXPECT_NE(key_line.find("AGENT_SECRET_KEY=***************pqrst"), std::string::npos) << key_line;

  int status = agent.Signal(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string logged = ReadFile(log);
  EXPECT_NE(logged.find("environment names: "), std::string::npos);
  EXPECT_NE(logged.find("stopping on signal"), std::string::npos);
  // The log must not contain the hidden first fifteen characters of the key.
  EXPECT_EQ(logged.find("abcdefghijklmno"), std::string::npos);
}

}  // namespace
}  // namespace tavik::devbackend
