// The proxy variables against a real proxy: Debian's squid, started by each test inside its
// sandbox (testing/squid.sh), in front of the development backend. Which requests of the product's
// HTTP client go through it (squid's access log says), and what -check reports on the way to the
// backend direct, through the proxy, with an untrusted root, through a proxy that refuses and
// one that is down.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/e2e_prelude.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Sandbox;
using testing::TempDir;

constexpr char kProxyPrelude[] = R"SH(
set -u
source "$SQUID_SH"
P=http://127.0.0.1:3128
)SH";

class ProxyE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Sandbox::Available(&why)) GTEST_SKIP() << why;
    if (::access("/usr/sbin/squid", X_OK) != 0) GTEST_SKIP() << "squid is missing";
  }
  std::string Run(const std::string& body) {
    Sandbox sb(testing::kE2EPrelude + std::string(kProxyPrelude) + body + "\necho DONE\n",
               {"W=" + dir_.path().string(), "BIN=" TAVIK_E2E_SUPERVISOR, "FETCH=" TAVIK_E2E_FETCH,
                "SQUID_SH=" TAVIK_E2E_SQUID, "DEVBACKEND=" TAVIK_E2E_DEVBACKEND,
                "DEV_KEY=" TAVIK_E2E_DEV_JWT_KEY, "DEV_TOKEN=" TAVIK_E2E_DEV_ROLLBAR_TOKEN,
                "TAVIK_HOME=" + dir_.Join("home")});
    auto status = sb.Wait(120s);
    std::string out = sb.Output();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("DONE"), std::string::npos) << out;
    return out;
  }
  std::string Work(const std::string& name) { return ReadFile(dir_.path() / name); }

  TempDir dir_;
};

// The table of the variables' forms, each request made by the product's client in a process of
// its own with only those variables: the ones expected through the proxy appear in its log, the
// others do not (and reach the backend directly, or fail to connect where nothing listens).
TEST_F(ProxyE2ETest, VariablesChooseTheRouteAsGoReadsThem) {
  struct Case {
    std::string env;
    std::string url;
    bool proxied;
  };
  const std::string dead = "http://127.0.0.1:1";
  const std::vector<Case> cases = {
      // The scheme's own variables, upper case first.
      {"HTTP_PROXY=$P", "http://case1.tavik.test:8080/case1", true},
      {"http_proxy=$P", "http://case2.tavik.test:8080/case2", true},
      {"HTTP_PROXY=$P http_proxy=" + dead, "http://case3.tavik.test:8080/case3", true},
      {"HTTPS_PROXY=$P", "http://case4.tavik.test:8080/case4", false},
      {"HTTP_PROXY=$P ALL_PROXY=$P", "https://case5.tavik.test:8443/case5", false},
      {"HTTPS_PROXY=$P", "https://case6.tavik.test:8443/case6", true},
      {"https_proxy=$P", "https://case7.tavik.test:8443/case7", true},
      // NO_PROXY: names, suffixes with and without a dot, ports, addresses, ranges, "*".
      {"HTTP_PROXY=$P NO_PROXY=case8.tavik.test", "http://case8.tavik.test:8080/case8", false},
      {"HTTP_PROXY=$P NO_PROXY=tavik.test", "http://case9.tavik.test:8080/case9", false},
      {"HTTP_PROXY=$P NO_PROXY=.case10.tavik.test", "http://case10.tavik.test:8080/case10", true},
      {"HTTP_PROXY=$P NO_PROXY=.tavik.test:9999", "http://case11.tavik.test:8080/case11", true},
      {"HTTP_PROXY=$P NO_PROXY=.tavik.test:8080", "http://case12.tavik.test:8080/case12", false},
      {"HTTP_PROXY=$P NO_PROXY=10.77.0.0/24", "http://10.77.0.13:8080/case13", false},
      {"HTTP_PROXY=$P NO_PROXY=10.77.0.14", "http://10.77.0.14:8080/case14", false},
      {"HTTP_PROXY=$P NO_PROXY=10.77.0.99,10.78.0.0/16", "http://10.77.0.15:8080/case15", true},
      {"HTTPS_PROXY=$P NO_PROXY=*", "https://case16.tavik.test:8443/case16", false},
      {"HTTP_PROXY=$P no_proxy=case17.tavik.test", "http://case17.tavik.test:8080/case17", false},
      {"HTTP_PROXY=$P NO_PROXY=other.test no_proxy=case18.tavik.test",
       "http://case18.tavik.test:8080/case18", true},
      // Never for localhost and loopback addresses.
      {"HTTP_PROXY=$P", "http://localhost:8080/case19", false},
      {"HTTP_PROXY=$P", "http://127.0.0.1:8080/case20", false},
  };
  // squid's log line for a request: the URL for http, the tunnel for https.
  auto token = [](const Case& c) {
    if (!c.url.starts_with("https://")) return " " + c.url + " ";
    std::string hostport = c.url.substr(8, c.url.find('/', 8) - 8);
    return " CONNECT " + hostport + " ";
  };
  std::string script = R"SH(
start_backend $W/backend --http-port 8080 --tls --https-port 8443
names=""
for i in $(seq 20); do names="$names case$i.tavik.test"; done
printf '127.0.0.1 localhost %s\n' "$names" > $W/hosts
mount --bind $W/hosts /etc/hosts
squid_host table 127.0.0.1 $names
ip addr add 10.77.0.1/24 dev lo
start_squid table 3128
)SH";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    script +=
        fmt::format("echo \"case {} $(env -i {} $FETCH {})\"\n", i + 1, cases[i].env, cases[i].url);
  }
  // Once the proxied requests are in the log, the direct ones, made earlier, would be too.
  for (const Case& c : cases) {
    if (c.proxied) script += fmt::format("wait_for '{}' \"$SQUID_LOG\" 10\n", token(c));
  }
  script += "cp $SQUID_LOG $W/access.log\n";
  std::string out = Run(script);

  const std::string log = Work("access.log");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("case {}: {} {}", i + 1, c.env, c.url));
    EXPECT_EQ(log.find(token(c)) != std::string::npos, c.proxied) << log << out;
  }
  // The direct requests to the backend got its answer; case 3 went through the proxy named in
  // upper case, not the dead one in lower case.
  for (int i : {3, 8, 19, 20}) {
    EXPECT_NE(out.find(fmt::format("case {} 404 Not Found", i)), std::string::npos) << out;
  }
}

// -check against the development backend over HTTPS: with its root not trusted (the issuer and
// the interception hint), direct, through squid, through squid refusing the tunnel and through
// a proxy that is down, each naming the step that fails. It sends the backend nothing but a GET
// of the API's base URL and a HEAD of the agent package.
TEST_F(ProxyE2ETest, CheckNamesTheFailingStep) {
  std::string out = Run(R"SH(
start_backend $W/backend --http-port 8080 --tls --https-port 8443 --tls-name api.tavik.test \
  --tls-name refuse.tavik.test
squid_host check 127.0.0.1 api.tavik.test refuse.tavik.test
start_squid check 3128 "acl refused dstdomain refuse.tavik.test" "http_access deny refused"
mkdir -p $TAVIK_HOME
agent_record 1001 key > $TAVIK_HOME/db.local
sed -i 's/"version":"unknown"/"version":"1.0.0"/' $TAVIK_HOME/db.local
export TAVIK_DOWNLOAD_BASE_URL=https://127.0.0.1:8443/download
direct=https://127.0.0.1:8443/api/v1
check() {  # check <name> [variables...]: -check as plain lines and as JSON
  local name=$1
  shift
  env "$@" "$BIN" -check > $W/$name.txt
  echo "$name exit=$?"
  env "$@" "$BIN" -check -json > $W/$name.json
}
check untrusted TAVIK_API_BASE_URL=$direct
mount --bind $W/backend/certs/ca.pem /etc/ssl/certs/ca-certificates.crt
check direct TAVIK_API_BASE_URL=$direct
check proxied TAVIK_API_BASE_URL=https://api.tavik.test:8443/api/v1 HTTPS_PROXY=$P
check refused TAVIK_API_BASE_URL=https://refuse.tavik.test:8443/api/v1 HTTPS_PROXY=$P
check down TAVIK_API_BASE_URL=https://api.tavik.test:8443/api/v1 HTTPS_PROXY=http://127.0.0.1:3999
wait_for "CONNECT refuse.tavik.test:8443" "$SQUID_LOG"
cp $SQUID_LOG $W/access.log
admin GET /requests > $W/requests.json
)SH");

  auto steps = [&](const std::string& name) {
    auto j = nlohmann::json::parse(Work(name + ".json"), nullptr, false);
    EXPECT_TRUE(j.is_object()) << name << ": " << Work(name + ".json");
    std::map<std::string, nlohmann::json> by_name;
    if (j.is_object()) {
      for (const auto& s : j["steps"]) {
        by_name[s["target"].get<std::string>() + "/" + s["step"].get<std::string>()] = s;
      }
    }
    return by_name;
  };
  auto status = [](const nlohmann::json& s) {
    return s.is_object() ? s.value("status", "?") : std::string("?");
  };
  auto detail = [](const nlohmann::json& s) {
    return s.is_object() ? s.value("detail", "") : std::string();
  };

  // The service is not installed in this sandbox: that step fails everywhere, so each run ends
  // with status 1 (the runs under systemd show status 0).
  for (const char* name : {"untrusted", "direct", "proxied", "refused", "down"}) {
    EXPECT_NE(out.find(std::string(name) + " exit=1"), std::string::npos) << out;
    EXPECT_EQ(status(steps(name)["host/service"]), "failed");
  }

  auto untrusted = steps("untrusted");
  EXPECT_EQ(status(untrusted["api/TLS"]), "failed");
  EXPECT_NE(detail(untrusted["api/TLS"])
                .find("\"O=Tavik development backend, CN=Tavik "
                      "development CA\"; the connection is probably "
                      "intercepted by a TLS-inspecting proxy"),
            std::string::npos)
      << untrusted["api/TLS"];
  EXPECT_NE(untrusted["api/TLS"]["remedy"].dump().find("/usr/local/share/ca-certificates/"),
            std::string::npos);
  EXPECT_EQ(status(untrusted["api/HTTP"]), "skipped");

  auto direct = steps("direct");
  for (const char* step :
       {"api/route", "api/name resolution", "api/TCP connect", "api/TLS", "api/HTTP", "api/clock",
        "download/route", "download/TLS", "download/HTTP", "host/free space", "host/state file"}) {
    EXPECT_EQ(status(direct[step]), "ok") << step << ": " << direct[step];
  }
  EXPECT_EQ(direct.count("api/proxy tunnel"), 0u);
  EXPECT_NE(detail(direct["host/free space"]).find("the agent 1.0.0 package is"),
            std::string::npos);

  auto proxied = steps("proxied");
  EXPECT_EQ(detail(proxied["api/route"]),
            "via http://127.0.0.1:3128 (HTTPS_PROXY), from this command's environment (no service "
            "installed)");
  for (const char* step :
       {"api/name resolution", "api/TCP connect", "api/proxy tunnel", "api/TLS", "api/HTTP"}) {
    EXPECT_EQ(status(proxied[step]), "ok") << step << ": " << proxied[step];
  }
  EXPECT_EQ(detail(proxied["api/proxy tunnel"]), "CONNECT api.tavik.test:8443 answered 200");

  auto refused = steps("refused");
  EXPECT_EQ(status(refused["api/proxy tunnel"]), "failed");
  EXPECT_EQ(detail(refused["api/proxy tunnel"]),
            "the proxy refused the tunnel (CONNECT) to refuse.tavik.test:8443: answer 403");
  EXPECT_EQ(status(refused["api/TLS"]), "skipped");

  auto down = steps("down");
  EXPECT_EQ(status(down["api/TCP connect"]), "failed");
  EXPECT_EQ(detail(down["api/TCP connect"]),
            "cannot connect to the proxy http://127.0.0.1:3999: 127.0.0.1:3999: Connection "
            "refused");
  EXPECT_EQ(down.count("api/proxy tunnel"), 0u);  // never reached
  EXPECT_EQ(status(down["api/TLS"]), "skipped");

  // The plain form: a line per step.
  EXPECT_NE(Work("proxied.txt")
                .find("  proxy tunnel     ok       CONNECT api.tavik.test:8443 "
                      "answered 200\n"),
            std::string::npos)
      << Work("proxied.txt");
  const std::string log = Work("access.log");
  EXPECT_NE(log.find("TCP_TUNNEL/200"), std::string::npos) << log;
  EXPECT_NE(log.find("TCP_DENIED/403"), std::string::npos) << log;

  auto requests = nlohmann::json::parse(Work("requests.json"), nullptr, false);
  ASSERT_TRUE(requests.is_object()) << Work("requests.json");
  ASSERT_FALSE(requests["requests"].empty());
  for (const auto& r : requests["requests"]) {
    std::string seen = r.value("method", "") + " " + r.value("path", "");
    EXPECT_TRUE(seen == "GET /api/v1" ||
                seen == "HEAD /download/agentv2/DEV/linux/"
                        "tavik-software-agentv2-1.0.0-linux-amd64.zip" ||
                seen == "GET /download/agentv2/DEV/linux/"
                        "tavik-software-agentv2-1.0.0-linux-amd64.zip.minisig")
        << seen;
  }
  std::cout << "--- -check through squid:\n"
            << Work("proxied.txt") << "--- untrusted root:\n"
            << Work("untrusted.txt") << std::flush;
}

// Proxy URLs libcurl rejects (a space in the password, a character it does not take in a host
// name) would have its error text quote them whole. The service refuses them by the variable's
// name at every attempt, and the password appears in no log file, in neither of the service's
// output streams, in -check's or -status' output, nor in anything sent to the backend (its error
// reports included). The supervisor running in the foreground is a warning of -check's, not a
// missing service.
TEST_F(ProxyE2ETest, AnUnusableProxyURLShowsNoCredentials) {
  std::string out = Run(R"SH(
start_backend $W/backend --http-port 8080
mkdir -p $TAVIK_HOME
export TAVIK_API_BASE_URL=https://api.tavik.test:8443/api/v1
n=0
for proxy in 'http://bob:pa ss@proxy.corp:3128' 'http://bob:s3cret@pro$xy.corp:3128'; do
  n=$((n + 1))
  HTTPS_PROXY="$proxy" "$BIN" > $W/sup$n.out 2> $W/sup$n.err & SUP=$!
  wait_for "HTTPS_PROXY cannot be used" $W/sup$n.out
  HTTPS_PROXY="$proxy" "$BIN" -check > $W/check$n.txt
  HTTPS_PROXY="$proxy" "$BIN" -check -json > $W/check$n.json
  HTTPS_PROXY="$proxy" "$BIN" -status > $W/status$n.txt
  kill -TERM $SUP; wait $SUP
done
admin GET /requests > $W/requests.json
cat $W/check1.txt
grep -rl -e 'pa ss' -e 's3cret' $TAVIK_HOME /var/log $W/sup* $W/check* $W/status* $W/requests.json \
  > $W/leaks.txt
echo "leaks: $(wc -l < $W/leaks.txt)"
grep -h "HTTPS_PROXY cannot be used" $TAVIK_HOME/logs/*.log | head -2
)SH");
  EXPECT_NE(out.find("leaks: 0"), std::string::npos) << out << Work("leaks.txt");
  EXPECT_NE(Work("check1.txt")
                .find("  route            FAILED   refused (HTTPS_PROXY cannot be "
                      "used: not a proxy URL libcurl takes: "),
            std::string::npos)
      << Work("check1.txt");
  EXPECT_NE(out.find("HTTPS_PROXY cannot be used"), std::string::npos) << out;
  // The supervisor running in the foreground beside -check is named, as a warning.
  EXPECT_NE(Work("check1.txt")
                .find("  service          WARNING  a supervisor runs outside the "
                      "service manager (PID "),
            std::string::npos)
      << Work("check1.txt");
}

}  // namespace
}  // namespace tavik
