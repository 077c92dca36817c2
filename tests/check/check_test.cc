// The diagnosis' decisions on a scripted network: which steps run, what ends a way early, the
// clock's tolerance, the host's checks and the report's forms. The real probes meet real servers
// and a real proxy in the end-to-end tests.
#include "check/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik::check {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const base::SysTime kNow = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14

std::string HTTPDate(base::SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Every step succeeds unless the test says otherwise; records what was asked.
struct FakeNetwork {
  std::vector<std::string> asked;
  transfer::TLSProbe tls{
      .protocol = "TLSv1.3", .chain = {{"CN=api.tavik.test", "CN=Root", ""}}, .verify_code = 0};
  transfer::HTTPProbe api_answer{.status_code = 404, .status = "404 Not Found"};
  transfer::HTTPProbe download_answer{
      .status_code = 200, .status = "200 OK", .content_length = 10u << 20};
  bool resolves = true;

  Network Get() {
    Network n;
    n.resolve = [this](const std::string& host) {
      asked.push_back("resolve " + host);
      return resolves ? transfer::ResolveResult{{"192.0.2.1"}, ""}
                      : transfer::ResolveResult{{}, "Name or service not known"};
    };
    n.connect = [this](const std::vector<std::string>& addresses, int port) {
      asked.push_back(fmt::format("connect {}:{}", addresses[0], port));
      return transfer::ConnectResult{fmt::format("{}:{}", addresses[0], port), 3ms, ""};
    };
    n.tls = [this](const std::string& url, const std::string& proxy) {
      asked.push_back("tls " + url + " " + proxy);
      return tls;
    };
    n.http = [this](const std::string& method, const std::string& url,
                    const transfer::ProxyEnvironment& env) {
      asked.push_back(method + " " + url + " " + transfer::SelectProxy(url, env).proxy);
      return url.find("/api/") != std::string::npos ? api_answer : download_answer;
    };
    return n;
  }
};

Inputs GoodInputs() {
  Inputs in;
  in.api_url = "https://api.tavik.test/api/v1";
  in.download_url = "https://dl.tavik.test/agentv2/linux/agent-1.2.3.zip";
  in.download_what = "the agent 1.2.3 package";
  in.proxy_source = "the installed unit";
  in.trust_file = "/etc/ssl/certs/ca-certificates.crt";
  in.home = "/opt/tavik";
  in.free_bytes = [] { return base::Result<std::uint64_t>(std::uint64_t{5} << 30); };
  in.state_path = "/opt/tavik/db.local";
  in.state_exists = true;
  in.service_view = [] {
    return base::Result<platform::ServiceView>(
        platform::ServiceView{platform::ServiceStatus::kRunning, 42});
  };
  in.manager_name = "linux-systemd";
  in.now = [] { return kNow; };
  return in;
}

TEST(CheckTest, EveryStepOkThroughTheProxyRendersOneLineEach) {
  FakeNetwork net;
  net.api_answer.date = HTTPDate(kNow - 3s);
  Inputs in = GoodInputs();
  in.proxy_environment = {{"HTTPS_PROXY", "http://u:pw@proxy.corp:3128"}};
  net.tls.tunnel_status = 200;
  Report r = Diagnose(in, net.Get());
  EXPECT_TRUE(r.Ok());
  // The proxy's name is resolved and connected to; the probes go through it.
  EXPECT_THAT(net.asked, ::testing::ElementsAre(
                             "resolve proxy.corp", "connect 192.0.2.1:3128",
                             "tls https://api.tavik.test/api/v1 http://u:pw@proxy.corp:3128",
                             "GET https://api.tavik.test/api/v1 http://u:pw@proxy.corp:3128",
                             "resolve proxy.corp", "connect 192.0.2.1:3128",
                             "tls https://dl.tavik.test/agentv2/linux/agent-1.2.3.zip "
                             "http://u:pw@proxy.corp:3128",
                             "HEAD https://dl.tavik.test/agentv2/linux/agent-1.2.3.zip "
                             "http://u:pw@proxy.corp:3128"));
  std::string text = RenderText(r);
  std::vector<std::string> names;
  for (const Step& s : r.steps) names.push_back(s.target + "/" + s.name);
  EXPECT_THAT(names, ::testing::ElementsAre("api/route", "api/name resolution", "api/TCP connect",
                                            "api/proxy tunnel", "api/TLS", "api/HTTP", "api/clock",
                                            "download/route", "download/name resolution",
                                            "download/TCP connect", "download/proxy tunnel",
                                            "download/TLS", "download/HTTP", "host/free space",
                                            "host/state file", "host/service"));
  // Three headings, a line per step, the result; the credentials nowhere.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 16 + 1) << text;
  EXPECT_THAT(text, HasSubstr("  route            ok       via http://****:****@proxy.corp:3128 "
                              "(HTTPS_PROXY), from the installed unit\n"));
  EXPECT_THAT(text, HasSubstr("  clock            ok       the host's clock is 3s ahead of the "
                              "server's\n"));
  EXPECT_THAT(text, HasSubstr("the agent 1.2.3 package is 10.0 MiB (about 30.0 MiB with its "
                              "extraction); 64.0 MiB wanted"));
  EXPECT_THAT(text, HasSubstr("Result: every step ok\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("pw@")));
  auto json = RenderJSON(r);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["steps"].size(), 16u);
  EXPECT_EQ(json["steps"][3]["step"], "proxy tunnel");
  EXPECT_EQ(json["steps"][3]["status"], "ok");
}

TEST(CheckTest, ClockToleranceIsOneMinute) {
  struct {
    std::chrono::seconds server_behind;
    Outcome outcome;
    const char* detail;
  } cases[] = {
      {0s, Outcome::kOk, "the host's clock agrees with the server's (within 1 s)"},
      {60s, Outcome::kOk, "the host's clock is 1m0s ahead of the server's"},
      {61s, Outcome::kWarning, "the host's clock is 1m1s ahead of the server's"},
      {-300s, Outcome::kWarning, "the host's clock is 5m0s behind the server's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_behind.count());
    FakeNetwork net;
    net.api_answer.date = HTTPDate(kNow - c.server_behind);
    Report r = Diagnose(GoodInputs(), net.Get());
    auto clock = std::find_if(r.steps.begin(), r.steps.end(),
                              [](const Step& s) { return s.name == "clock"; });
    ASSERT_NE(clock, r.steps.end());
    EXPECT_EQ(clock->outcome, c.outcome);
    EXPECT_EQ(clock->detail, c.detail);
    EXPECT_EQ(r.Ok(), c.outcome == Outcome::kOk);
    EXPECT_EQ(clock->remedy.empty(), c.outcome == Outcome::kOk);
  }
  EXPECT_FALSE(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20").has_value());
  EXPECT_EQ(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT"), kNow);
}

// A failure ends its way there (the rest is skipped, the other way still runs); the host's checks
// fail with their remedies.
TEST(CheckTest, FailuresEndTheirWayAndNameARemedy) {
  FakeNetwork net;
  net.tls.verify_code = 62;
  net.tls.verify_error = "hostname mismatch";
  Inputs in = GoodInputs();
  in.own_environment = {{"HTTPS_PROXY", "http://proxy.corp:3128"}};
  in.download_url = "http://dl.tavik.test/x.zip";
  in.free_bytes = [] { return base::Result<std::uint64_t>(std::uint64_t{20} << 20); };
  in.state_exists = false;
  in.service_view = [] {
    return base::Result<platform::ServiceView>(
        platform::ServiceView{platform::ServiceStatus::kStopped, 0});
  };
  Report r = Diagnose(in, net.Get());
  EXPECT_FALSE(r.Ok());
  std::vector<std::string> lines;
  for (const Step& s : r.steps) {
    lines.push_back(fmt::format("{}/{} {}", s.target, s.name, static_cast<int>(s.outcome)));
  }
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "api/route 0", "api/name resolution 0", "api/TCP connect 0", "api/TLS 2",
                         "api/HTTP 3", "api/clock 3", "download/route 0",
                         "download/name resolution 0", "download/TCP connect 0", "download/HTTP 0",
                         "host/free space 2", "host/state file 2", "host/service 2"));
  std::string text = RenderText(r);
  EXPECT_THAT(text, HasSubstr("direct (no HTTPS_PROXY or https_proxy), from the installed unit; "
                              "this command's own environment goes via http://proxy.corp:3128 "
                              "(HTTPS_PROXY): -service install run from it gives the service its "
                              "proxy variables\n"));
  EXPECT_THAT(text, HasSubstr("the certificate is not for api.tavik.test"));
  EXPECT_THAT(text, HasSubstr("remedy: install the service: TavikSupervisorService -service "
                              "install"));
  EXPECT_THAT(text, HasSubstr("remedy: start it: TavikSupervisorService -service start"));
  EXPECT_THAT(text, HasSubstr("Result: 4 failed, 0 warnings\n"));

  net.resolves = false;
  r = Diagnose(GoodInputs(), net.Get());
  EXPECT_EQ(r.steps[1].outcome, Outcome::kFailed);
  EXPECT_THAT(r.steps[1].detail, HasSubstr("api.tavik.test does not resolve"));
  EXPECT_EQ(r.steps[2].outcome, Outcome::kSkipped);
}

// The next agent package must be there: an error page is no package, and its length is not the
// package's. The download server's base URL (no package known) only has to answer.
TEST(CheckTest, AMissingPackageFailsNamingItsURL) {
  struct {
    int status;
    bool package;
    Outcome outcome;
  } cases[] = {
      {200, true, Outcome::kOk},      {404, true, Outcome::kFailed},
      {403, true, Outcome::kFailed},  {302, true, Outcome::kFailed},
      {404, false, Outcome::kOk},     {503, false, Outcome::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.package));
    FakeNetwork net;
    net.download_answer = {.status_code = c.status,
                           .status = std::to_string(c.status),
                           .content_length = 200u << 20};
    Inputs in = GoodInputs();
    if (!c.package) {
      in.download_url = "https://dl.tavik.test/";
      in.download_what.clear();
    }
    Report r = Diagnose(in, net.Get());
    auto http = std::find_if(r.steps.begin(), r.steps.end(), [](const Step& s) {
      return s.target == "download" && s.name == "HTTP";
    });
    ASSERT_NE(http, r.steps.end());
    EXPECT_EQ(http->outcome, c.outcome) << http->detail;
    if (c.package && c.outcome == Outcome::kFailed) {
      EXPECT_THAT(http->detail, HasSubstr("https://dl.tavik.test/agentv2/linux/agent-1.2.3.zip"));
      EXPECT_THAT(http->detail, HasSubstr("the agent 1.2.3 package is not there"));
      EXPECT_THAT(http->remedy, HasSubstr("https://dl.tavik.test/agentv2/linux/agent-1.2.3.zip"));
    }
    // 5 GiB free: only a 200 MiB package's answer would ask 600 MiB of it.
    const Step& space = r.steps[r.steps.size() - 3];
    ASSERT_EQ(space.name, "free space");
    EXPECT_EQ(space.detail.find("200.0 MiB") != std::string::npos, c.package && c.status == 200)
        << space.detail;
    EXPECT_EQ(r.Ok(), c.outcome == Outcome::kOk);
  }
}

// A supervisor that holds the single-instance lock while the service manager runs none (the demo,
// a container) is named, as a warning; the service's own state decides otherwise.
TEST(CheckTest, ASupervisorOutsideTheServiceManagerIsAWarning) {
  struct {
    platform::ServiceStatus status;
    std::optional<int> holder;
    Outcome outcome;
    const char* detail;
  } cases[] = {
      {platform::ServiceStatus::kNotInstalled, 4711, Outcome::kWarning,
       "a supervisor runs outside the service manager (PID 4711): in the foreground or in a "
       "container; the service is not installed [linux-systemd]"},
      {platform::ServiceStatus::kStopped, 4711, Outcome::kWarning,
       "a supervisor runs outside the service manager (PID 4711): in the foreground or in a "
       "container; the service is installed but stopped [linux-systemd]"},
      {platform::ServiceStatus::kNotInstalled, std::nullopt, Outcome::kFailed,
       "not installed [linux-systemd]"},
      {platform::ServiceStatus::kRunning, 42, Outcome::kOk, "running (PID 42) [linux-systemd]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    FakeNetwork net;
    Inputs in = GoodInputs();
    in.service_view = [&] {
      return base::Result<platform::ServiceView>(
          platform::ServiceView{c.status, c.status == platform::ServiceStatus::kRunning ? 42 : 0});
    };
    in.unmanaged_supervisor = [&] { return c.holder; };
    Report r = Diagnose(in, net.Get());
    const Step& service = r.steps.back();
    ASSERT_EQ(service.name, "service");
    EXPECT_EQ(service.outcome, c.outcome);
    EXPECT_EQ(service.detail, c.detail);
    EXPECT_EQ(service.remedy.empty(), c.outcome == Outcome::kOk);
  }
}

// A SOCKS proxy opens no CONNECT tunnel: a failed handshake through it is the TLS step's failure.
TEST(CheckTest, TLSThroughASOCKSProxyIsNoTunnel) {
  FakeNetwork net;
  net.tls = {.error = "SSL certificate problem: unable to get local issuer certificate"};
  Inputs in = GoodInputs();
  in.proxy_environment = {{"HTTPS_PROXY", "socks5://proxy.corp:1080"}};
  Report r = Diagnose(in, net.Get());
  std::vector<std::string> api;
  for (const Step& s : r.steps) {
    if (s.target == "api") api.push_back(fmt::format("{} {}", s.name, static_cast<int>(s.outcome)));
  }
  EXPECT_THAT(api, ::testing::ElementsAre("route 0", "name resolution 0", "TCP connect 0",
                                          "TLS 2", "HTTP 3", "clock 3"));
}

}  // namespace
}  // namespace tavik::check
