#include "check/check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iterator>

#include "base/format.h"

namespace tavik::check {

namespace {

using transfer::ProxyRoute;

std::string Bytes(std::uint64_t n) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  std::size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string OutcomeWord(Outcome o) {
  switch (o) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kWarning:
      return "warning";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kSkipped:
      return "skipped";
  }
  return "";
}

// Where the company's root certificate goes so that this host, and so the supervisor, trusts it.
std::string AddRootRemedy(const Inputs& in, const std::string& issuer) {
  const std::string& file = in.trust_file;
  std::string how;
  if (in.flavour == "darwin") {
    how = fmt::format("append it (PEM) to {}", file.empty() ? "/etc/ssl/cert.pem" : file);
  } else if (file == "/etc/ssl/certs/ca-certificates.crt") {
    how =
        "copy it (PEM) as a .crt file into /usr/local/share/ca-certificates/ and run "
        "update-ca-certificates";
  } else if (file.starts_with("/etc/pki/")) {
    how = "copy it (PEM) into /etc/pki/ca-trust/source/anchors/ and run update-ca-trust extract";
  } else if (file.empty()) {
    how =
        "install the host's CA bundle (ca-certificates) and add it there; the supervisor uses "
        "its built-in roots while the host has none";
  } else {
    how = fmt::format("add it (PEM) to {}", file);
  }
  return fmt::format(
      "if \"{}\" is your company's, add its root certificate to the roots this host trusts: {}{}; "
      "otherwise report the interception to your network administrators",
      issuer, how, file.empty() ? "" : fmt::format(" (the supervisor reads {})", file));
}

class Diagnosis {
 public:
  Diagnosis(const Inputs& in, const Network& net, Report& report)
      : in_(in), net_(net), report_(report) {}

  // The steps of the way to one server; returns the announced length of the answer.
  // `package`: the URL is the next agent package, which must be there.
  std::optional<std::uint64_t> Target(const std::string& target, const std::string& url,
                                      const std::string& method, bool with_clock, bool package) {
    target_ = target;
    auto where = transfer::SplitURL(url);
    if (!where || (where->scheme != "http" && where->scheme != "https")) {
      Add("route", Outcome::kFailed, fmt::format("{} is not an http or https URL", url),
          "check the URL settings (TAVIK_API_BASE_URL, TAVIK_DOWNLOAD_BASE_URL)");
      return std::nullopt;
    }
    const bool https = where->scheme == "https";
    const std::vector<std::string> rest = [&] {
      std::vector<std::string> names = {"name resolution", "TCP connect"};
      if (https) names.push_back("TLS");
      names.push_back("HTTP");
      if (with_clock) names.push_back("clock");
      return names;
    }();

    // The route.
    ProxyRoute route = transfer::SelectProxy(url, in_.proxy_environment);
    std::string detail = fmt::format("{}, from {}", route.Describe(), in_.proxy_source);
    ProxyRoute own = transfer::SelectProxy(url, in_.own_environment);
    if (!own.Direct() && own.proxy != route.proxy) {
      // The first day's failure: the shell has the proxy, the service does not.
      detail += fmt::format(
          "; this command's own environment goes {}: -service install run from it gives the "
          "service its proxy variables",
          own.Describe());
    }
    if (route.reason == "invalid") {
      // The service refuses it as well: nothing goes that way.
      Add("route", Outcome::kFailed, detail,
          fmt::format("correct {} (a proxy URL such as http://user:password@proxy.example:3128, "
                      "with any space or other special character in the user name or password "
                      "written as %XX) in {}",
                      route.variable, in_.proxy_source));
      SkipFrom(rest, 0);
      return std::nullopt;
    } else {
      Add("route", Outcome::kOk, detail);
    }
    const bool proxied = !route.Direct();
    auto via = proxied ? transfer::SplitURL(route.proxy) : where;
    if (!via) {
      Add("name resolution", Outcome::kFailed, "the proxy URL has no host", "correct it");
      return std::nullopt;
    }
    const std::string proxy_shown = transfer::RedactProxyURL(route.proxy);

    // Name resolution: the server's name, or the proxy's (which resolves the server's itself).
    transfer::ResolveResult resolved = net_.resolve(via->host);
    if (resolved.addresses.empty()) {
      Add("name resolution", Outcome::kFailed,
          fmt::format("{}{} does not resolve: {}", via->host, proxied ? " (the proxy's name)" : "",
                      resolved.error),
          proxied ? fmt::format("correct the proxy's name in {} ({}), or the host's name service",
                                route.variable, in_.proxy_source)
                  : "check the host's name service (/etc/resolv.conf); where only a proxy "
                    "reaches the internet, install the service from an environment whose "
                    "HTTPS_PROXY names it");
      SkipFrom(rest, 1);
      return std::nullopt;
    }
    Add("name resolution", Outcome::kOk,
        fmt::format("{}{} resolves to {}", via->host, proxied ? " (the proxy)" : "",
                    fmt::join(resolved.addresses, ", ")));

    // TCP.
    transfer::ConnectResult connected = net_.connect(resolved.addresses, via->port);
    if (!connected.error.empty()) {
      Add("TCP connect", Outcome::kFailed,
          proxied ? fmt::format("cannot connect to the proxy {}: {}", proxy_shown, connected.error)
                  : fmt::format("cannot connect to {} on port {}: {}", where->host, where->port,
                                connected.error),
          proxied ? fmt::format("the proxy named by {} is down or its address is wrong: check "
                                "the proxy, or the value of {} in {}",
                                route.variable, route.variable, in_.proxy_source)
                  : fmt::format("a firewall may block outgoing connections to port {}: allow "
                                "{}:{}, or name the network's proxy in HTTPS_PROXY and install "
                                "the service again from that environment",
                                via->port, where->host, where->port));
      SkipFrom(rest, 2);
      return std::nullopt;
    }
    Add("TCP connect", Outcome::kOk,
        fmt::format("{}{} in {} ms", proxied ? "the proxy at " : "", connected.address,
                    connected.elapsed.count()));

    // The tunnel and TLS.
    const std::size_t http_step = https ? 3 : 2;
    if (https) {
      transfer::TLSProbe tls = net_.tls(url, route.proxy);
      // An http or https proxy tunnels with CONNECT; a SOCKS proxy has no such answer.
      if (proxied && (via->scheme == "http" || via->scheme == "https")) {
        if (tls.tunnel_status >= 300 || (tls.tunnel_status == 0 && !tls.error.empty())) {
          Add("proxy tunnel", Outcome::kFailed,
              tls.tunnel_status >= 300
                  ? fmt::format("the proxy refused the tunnel (CONNECT) to {}:{}: answer {}",
                                where->host, where->port, tls.tunnel_status)
                  : fmt::format("no tunnel through the proxy to {}:{}: {}", where->host,
                                where->port, tls.error),
              tls.tunnel_status == 407
                  ? fmt::format("the proxy wants credentials: give them in the proxy URL "
                                "(http://user:password@proxy:port) in {}, then install the "
                                "service again",
                                route.variable)
                  : fmt::format("ask the proxy's administrators to allow connections to {}:{}",
                                where->host, where->port));
          SkipFrom(rest, 2);
          return std::nullopt;
        }
        Add("proxy tunnel", Outcome::kOk,
            fmt::format("CONNECT {}:{} answered {}", where->host, where->port, tls.tunnel_status));
      }
      if (!TLS(tls, *where)) {
        SkipFrom(rest, http_step);
        return std::nullopt;
      }
    }

    // HTTP.
    transfer::HTTPProbe answer = net_.http(method, url, in_.proxy_environment);
    if (!answer.error.empty()) {
      Add("HTTP", Outcome::kFailed, fmt::format("{} {}: no answer: {}", method, url, answer.error),
          proxied ? "the proxy took the request but no answer came: check that the proxy reaches "
                    "the server"
                  : "the server took the connection but gave no answer: check for a firewall or "
                    "a proxy in between");
      SkipFrom(rest, http_step + 1);
      return std::nullopt;
    }
    std::string answered = fmt::format("{} {} answered {} in {} ms", method, url, answer.status,
                                       answer.elapsed.count());
    if (proxied && answer.status_code == 407) {
      Add("HTTP", Outcome::kFailed, answered,
          fmt::format("the proxy wants credentials: give them in the proxy URL "
                      "(http://user:password@proxy:port) in {}, then install the service again",
                      route.variable));
    } else if (answer.status_code >= 500) {
      Add("HTTP", Outcome::kFailed, answered,
          proxied ? "the proxy could not reach the server, or the server is in trouble: try "
                    "again later, and ask the proxy's administrators if it persists"
                  : "the server is in trouble: try again later");
    } else if (package && (answer.status_code < 200 || answer.status_code >= 300)) {
      // The package itself is asked for: only the package answers, not an error page.
      Add("HTTP", Outcome::kFailed, fmt::format("{}: {} is not there", answered, in_.download_what),
          answer.status_code == 403 || answer.status_code == 404 || answer.status_code == 410
              ? fmt::format("the download server has nothing at {}: check "
                            "TAVIK_DOWNLOAD_BASE_URL and the agent version the backend "
                            "instructs{}",
                            url, proxied ? ", or whether the proxy refuses the download" : "")
              : fmt::format("the download server does not give {} at {}", in_.download_what, url));
      if (with_clock) Clock(answer);
      return std::nullopt;
    } else {
      Add("HTTP", Outcome::kOk, answered);
    }

    if (with_clock) Clock(answer);
    return answer.content_length;
  }

  void Host(std::optional<std::uint64_t> download_size) {
    target_ = "host";
    // Free space.
    auto free = in_.free_bytes ? in_.free_bytes() : base::Result<std::uint64_t>(0);
    if (!free) {
      Add("free space", Outcome::kFailed,
          fmt::format("cannot tell the free space of {}: {}", in_.home, free.error().Message()),
          "check that the home directory exists");
    } else {
      std::uint64_t need = kMinFreeBytes;
      std::string what = "no download size known";
      if (download_size) {
        need = std::max(need, *download_size * kDownloadSpaceFactor);
        what = fmt::format("{} is {} (about {} with its extraction)",
                           in_.download_what.empty() ? "the next download" : in_.download_what,
                           Bytes(*download_size), Bytes(*download_size * kDownloadSpaceFactor));
      }
      std::string detail =
          fmt::format("{} free in {}; {}; {} wanted", Bytes(*free), in_.home, what, Bytes(need));
      if (*free < need) {
        Add("free space", Outcome::kFailed, detail,
            fmt::format("free space on the file system of {} (old files in {}/logs go first)",
                        in_.home, in_.home));
      } else {
        Add("free space", Outcome::kOk, detail);
      }
    }

    // The state file.
    if (!in_.state_exists) {
      Add("state file", Outcome::kFailed, fmt::format("{} does not exist", in_.state_path),
          fmt::format("install the service: {} -service install", in_.program));
    } else if (!in_.state_load) {
      Add("state file", Outcome::kFailed,
          fmt::format("{} cannot be read: {}", in_.state_path, in_.state_load.error().Message()),
          fmt::format("check its owner and mode (root, 0600) and its content; the last good copy "
                      "is {}.back",
                      in_.state_path));
    } else {
      Add("state file", Outcome::kOk, fmt::format("{} read", in_.state_path));
    }

    // The service.
    auto view =
        in_.service_view
            ? in_.service_view()
            : base::Result<platform::ServiceView>(base::Fail(base::Errorf("no service manager")));
    std::string manager = in_.manager_name.empty() ? "" : " [" + in_.manager_name + "]";
    std::optional<int> unmanaged;
    if (in_.unmanaged_supervisor && !(view && view->status == platform::ServiceStatus::kRunning)) {
      unmanaged = in_.unmanaged_supervisor();
    }
    if (unmanaged) {
      // The supervisor runs, only not as the service: the demo, a container, a shell.
      Add("service", Outcome::kWarning,
          fmt::format("a supervisor runs outside the service manager (PID {}): in the foreground "
                      "or in a container; the service is {}{}",
                      *unmanaged,
                      !view                                               ? "unknown"
                      : view->status == platform::ServiceStatus::kStopped ? "installed but stopped"
                                                                          : "not installed",
                      manager),
          fmt::format("nothing, where that is intended; on a host, stop it and run it as the "
                      "service: {0} -service install, then {0} -service start",
                      in_.program));
    } else if (!view) {
      Add("service", Outcome::kFailed,
          fmt::format("the service manager cannot be asked: {}{}", view.error().Message(), manager),
          "check the service manager (systemctl or launchctl)");
    } else if (view->status == platform::ServiceStatus::kRunning) {
      Add("service", Outcome::kOk, fmt::format("running (PID {}){}", view->pid, manager));
    } else if (view->status == platform::ServiceStatus::kStopped) {
      Add("service", Outcome::kFailed, "installed but not running" + manager,
          fmt::format("start it: {} -service start", in_.program));
    } else {
      Add("service", Outcome::kFailed, "not installed" + manager,
          fmt::format("install and start it: {0} -service install, then {0} -service start",
                      in_.program));
    }
  }

 private:
  void Add(const std::string& name, Outcome outcome, std::string detail, std::string remedy = "") {
    report_.steps.push_back({target_, name, outcome, std::move(detail),
                             outcome == Outcome::kOk ? std::string() : std::move(remedy)});
  }
  void SkipFrom(const std::vector<std::string>& names, std::size_t from) {
    for (std::size_t i = from; i < names.size(); ++i) {
      Add(names[i], Outcome::kSkipped, "not tried after the failure above");
    }
  }

  bool TLS(const transfer::TLSProbe& tls, const transfer::URLHost& where) {
    if (!tls.error.empty()) {
      Add("TLS", Outcome::kFailed,
          fmt::format("the TLS handshake with {}:{} failed: {}", where.host, where.port, tls.error),
          "something between this host and the server does not speak TLS for it (a proxy or a "
          "firewall): check the way to the server");
      return false;
    }
    std::string subject = tls.chain.empty() ? "none" : tls.chain.front().subject;
    std::string issuer = tls.chain.empty() ? "none" : tls.chain.front().issuer;
    if (tls.verify_code == 0) {
      Add("TLS", Outcome::kOk,
          fmt::format("{}, server certificate \"{}\" issued by \"{}\"",
                      tls.protocol.empty() ? "TLS" : tls.protocol, subject, issuer));
      return true;
    }
    if (tls.untrusted_root) {
      // The issuer at the top of what the server sent is the root nobody here trusts.
      std::string root = tls.chain.empty() ? "unknown" : tls.chain.back().issuer;
      Add("TLS", Outcome::kFailed,
          fmt::format("{}, the server's certificate is not trusted ({}): \"{}\" issued by \"{}\"; "
                      "the connection is probably intercepted by a TLS-inspecting proxy",
                      tls.protocol.empty() ? "TLS" : tls.protocol, tls.verify_error, subject, root),
          AddRootRemedy(in_, root));
      return false;
    }
    std::string remedy =
        tls.verify_error.find("hostname") != std::string::npos ||
                tls.verify_error.find("IP address") != std::string::npos
            ? fmt::format(
                  "the certificate is not for {}: something between this host and the "
                  "server answers in its place (a proxy or a captive portal)",
                  where.host)
        : tls.verify_error.find("expired") != std::string::npos ||
                tls.verify_error.find("not yet valid") != std::string::npos
            ? fmt::format("check the host's clock (the certificate is valid until {})",
                          tls.chain.empty() ? "?" : tls.chain.front().not_after)
            : std::string("check the way to the server");
    Add("TLS", Outcome::kFailed,
        fmt::format("{}, the server's certificate is rejected ({}): \"{}\" issued by \"{}\"",
                    tls.protocol.empty() ? "TLS" : tls.protocol, tls.verify_error, subject, issuer),
        remedy);
    return false;
  }

  void Clock(const transfer::HTTPProbe& answer) {
    auto server = ParseHTTPDate(answer.date);
    if (!server) {
      Add("clock", Outcome::kSkipped,
          answer.date.empty()
              ? "the answer has no Date header"
              : fmt::format("the answer's Date \"{}\" does not parse", answer.date));
      return;
    }
    // The Date is whole seconds, taken when the server answered, within the exchange's time.
    auto now = in_.now ? in_.now() : base::SysTime(std::chrono::system_clock::now());
    auto diff = std::chrono::duration_cast<std::chrono::seconds>(now - *server);
    auto magnitude = diff < std::chrono::seconds(0) ? -diff : diff;
    std::string detail =
        magnitude < std::chrono::seconds(2)
            ? "the host's clock agrees with the server's (within 1 s)"
            : fmt::format("the host's clock is {} {} the server's", base::FormatDuration(magnitude),
                          diff.count() > 0 ? "ahead of" : "behind");
    if (magnitude > kClockTolerance) {
      Add("clock", Outcome::kWarning, detail,
          "signed requests carry the host's time and the backend refuses those too far off: "
          "synchronise the clock (systemd-timesyncd, chrony or ntpd)");
    } else {
      Add("clock", Outcome::kOk, detail);
    }
  }

  const Inputs& in_;
  const Network& net_;
  Report& report_;
  std::string target_;
};

}  // namespace

bool Report::Ok() const {
  return std::all_of(steps.begin(), steps.end(), [](const Step& s) {
    return s.outcome == Outcome::kOk || s.outcome == Outcome::kSkipped;
  });
}

Network RealNetwork(transfer::ProbeTrust trust, std::chrono::milliseconds step_timeout) {
  Network n;
  n.resolve = [step_timeout](const std::string& host) {
    return transfer::Resolve(host, step_timeout);
  };
  n.connect = [step_timeout](const std::vector<std::string>& addresses, int port) {
    return transfer::ConnectTCP(addresses, port, step_timeout);
  };
  n.tls = [trust, step_timeout](const std::string& url, const std::string& proxy) {
    return transfer::ProbeTLS(url, proxy, trust, step_timeout);
  };
  n.http = [trust, step_timeout](const std::string& method, const std::string& url,
                                 const transfer::ProxyEnvironment& environment) {
    return transfer::ProbeHTTP(method, url, environment, trust, step_timeout);
  };
  return n;
}

Report Diagnose(const Inputs& in, const Network& net) {
  Report report;
  report.api_url = in.api_url;
  report.download_url = in.download_url;
  report.proxy_source = in.proxy_source;
  Diagnosis d(in, net, report);
  (void)d.Target("api", in.api_url, "GET", true, false);
  const bool package = !in.download_what.empty();
  auto size = d.Target("download", in.download_url, "HEAD", false, package);
  d.Host(package ? size : std::nullopt);
  return report;
}

std::string RenderText(const Report& r) {
  std::string out;
  std::string current;
  int failed = 0, warned = 0;
  for (const Step& s : r.steps) {
    if (s.target != current) {
      current = s.target;
      if (current == "api") out += fmt::format("API {}\n", r.api_url);
      if (current == "download") out += fmt::format("Download server {}\n", r.download_url);
      if (current == "host") out += "This host\n";
      if (current == "signing") out += "Package signatures\n";
    }
    std::string word = OutcomeWord(s.outcome);
    if (s.outcome == Outcome::kFailed || s.outcome == Outcome::kWarning) {
      std::transform(word.begin(), word.end(), word.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    failed += s.outcome == Outcome::kFailed;
    warned += s.outcome == Outcome::kWarning;
    out += fmt::format("  {:<16} {:<8} {}{}\n", s.name, word, s.detail,
                       s.remedy.empty() ? "" : "; remedy: " + s.remedy);
  }
  out += r.Ok() ? "Result: every step ok\n"
                : fmt::format("Result: {} failed, {} warning{}\n", failed, warned,
                              warned == 1 ? "" : "s");
  return out;
}

nlohmann::ordered_json RenderJSON(const Report& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.Ok();
  j["api_url"] = r.api_url;
  j["download_url"] = r.download_url;
  j["proxy_source"] = r.proxy_source;
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const Step& s : r.steps) {
    steps.push_back({{"target", s.target},
                     {"step", s.name},
                     {"status", OutcomeWord(s.outcome)},
                     {"detail", s.detail},
                     {"remedy", s.remedy}});
  }
  j["steps"] = std::move(steps);
  return j;
}

std::optional<base::SysTime> ParseHTTPDate(std::string_view text) {
  std::string s(base::TrimSpace(text));
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace tavik::check
