#include "devbackend/dev_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <regex>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "devbackend/certificates.h"
#include "devbackend/files.h"
#include "devbackend/jwt.h"
#include "devbackend/packages.h"
#include "devbackend/spreading.h"
#include "logging/logger.h"

namespace tavik::devbackend {
namespace {

logging::Logger& log = logging::NewPackageLogger("devbackend", "DevBackend");

using json = nlohmann::json;

constexpr const char* kSupervisorVersionHeader = "X-Tavik-Supervisor-Version";
constexpr const char* kAgentVersionHeader = "TAVIK_SUPERVISOR_VERSION";
constexpr const char* kAgentKeyHeader = "TAVIK_AGENT_KEY";


// The type of a JSON member, checked the way the supervisor's decoder would.
bool IsString(const json& obj, const char* name) {
  return obj.contains(name) && obj[name].is_string();
}
bool IsInteger(const json& obj, const char* name) {
  return obj.contains(name) && obj[name].is_number_integer();
}
bool IsBool(const json& obj, const char* name) {
  return obj.contains(name) && obj[name].is_boolean();
}

// A reason the configuration request does not have the wire format, or empty.
std::string CheckConfigRequest(const json& body) {
  if (!body.is_object()) return "body is not a json object";
  if (!body.contains("applications") || !body["applications"].is_object()) {
    return "\"applications\" is not an object";
  }
  const json& apps = body["applications"];
  if (!apps.contains("supervisor") || !apps["supervisor"].is_object()) {
    return "\"applications\" has no \"supervisor\" object";
  }
  const json& sup = apps["supervisor"];
  if (!IsString(sup, "current_version") || !IsInteger(sup, "id") || !IsString(sup, "status")) {
    return "\"supervisor\" needs text \"current_version\", integer \"id\" and text \"status\"";
  }
  if (apps.contains("agent")) {
    const json& a = apps["agent"];
    if (!a.is_object() || !IsString(a, "current_version") || !IsBool(a, "running") ||
        !IsString(a, "secret_key") || !IsInteger(a, "status") || a["status"].get<int>() < -1 ||
        a["status"].get<int>() > 2) {
      return "\"agent\" needs text \"current_version\", boolean \"running\", text "
             "\"secret_key\" and integer \"status\" from -1 to 2";
    }
  }
  if (apps.contains("chromium")) {
    const json& c = apps["chromium"];
    if (!c.is_object() || !IsString(c, "current_version") || !IsInteger(c, "status")) {
      return "\"chromium\" needs text \"current_version\" and integer \"status\"";
    }
  }
  for (const char* name : {"cpu_cores", "disk_space_free_bytes", "memory_total_bytes"}) {
    if (!IsInteger(body, name)) return fmt::format("\"{}\" is not an integer", name);
  }
  for (const char* name : {"cpu_arch", "hostname", "os_type", "os_version", "request_reason"}) {
    if (!IsString(body, name)) return fmt::format("\"{}\" is not text", name);
  }
  const std::string reason = body["request_reason"];
  if (reason != "starting" && reason != "interval" && reason != "external_trigger") {
    return fmt::format("unknown \"request_reason\" \"{}\"", reason);
  }
  return "";
}

// A reason the log upload does not have the wire format, or empty.
std::string CheckLogUpload(const json& body, const std::string& id) {
  if (!body.is_object()) return "body is not a json object";
  for (const char* name : {"supervisor_id", "timestamp", "reason"}) {
    if (!IsString(body, name)) return fmt::format("\"{}\" is not text", name);
  }
  if (body["supervisor_id"] != id) return "\"supervisor_id\" differs from the path's ID";
  static const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  if (!std::regex_match(body["timestamp"].get<std::string>(), kTimestamp)) {
    return "\"timestamp\" is not RFC 3339 UTC with whole seconds";
  }
  if (!body.contains("log_lines")) return "\"log_lines\" is missing";
  const json& lines = body["log_lines"];
  if (!lines.is_null()) {
    if (!lines.is_array()) return "\"log_lines\" is neither an array nor null";
    for (const auto& l : lines) {
      if (!l.is_string()) return "\"log_lines\" holds a value that is not text";
    }
  }
  if (!body.contains("context") || !body["context"].is_object()) {
    return "\"context\" is not an object";
  }
  for (const auto& [k, v] : body["context"].items()) {
    if (!v.is_string()) return fmt::format("context member \"{}\" is not text", k);
  }
  return "";
}

std::string ContentTypeOf(const std::string& name) {
  if (name.ends_with(".zip")) return "application/zip";
  if (name.ends_with(".tar.gz")) return "application/gzip";
  return "application/octet-stream";
}

std::string HeaderValue(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

// UTC, RFC 3339 with milliseconds.
std::string FormatMillis(base::SysTime t) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  auto s = std::chrono::time_point_cast<std::chrono::seconds>(ms);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", s, (ms - s).count());
}

// The offset of the backend's clock while a clock fault handles a request on this thread.
thread_local std::optional<std::int64_t> t_clock_offset;

constexpr std::uint64_t kDefaultHugeSize = 320ull << 20;
constexpr std::uint64_t kDefaultGarbageSize = 4096;
constexpr std::size_t kStreamChunk = 64 << 10;

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of `t`.
std::string HTTPDate(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT",
                     std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// `n` random bytes.
std::string RandomBytes(std::uint64_t n) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Byte `i` of a JSON object exactly `size` bytes long: a configuration answer whose last member
// is padding. Sizes below the frame give padding characters only.
char HugeByte(std::uint64_t i, std::uint64_t size) {
  static constexpr std::string_view kHead =
      R"({"applications":{},"next_request_interval_sec":60,"padding":")";
  static constexpr std::string_view kTail = R"("})";
  if (size < kHead.size() + kTail.size()) return ' ';
  if (i < kHead.size()) return kHead[i];
  if (i >= size - kTail.size()) return kTail[i - (size - kTail.size())];
  return 'a';
}

// Resets the connection of `req` (RST, no answer): its socket is found among this process's
// descriptors by its two ports, given a zero linger time and closed under the server, whose
// descriptor then names /dev/null until the server closes it. False when it was not found.
bool ResetConnection(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    char* end = nullptr;
    const std::string name = entry.path().filename().string();
    long fd = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof(local), plen = sizeof(peer);
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      continue;
    }
    auto port = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      }
      return -1;
    };
    if (port(peer) != req.remote_port || port(local) != req.local_port) continue;
    linger lg{1, 0};
    ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return false;
    bool done = ::dup3(null_fd, static_cast<int>(fd), O_CLOEXEC) >= 0;
    ::close(null_fd);
    return done;
  }
  return false;
}

}  // namespace

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json Detail(std::string_view text) { return {{"detail", text}}; }

struct DevBackend::Route {
  const char* endpoint;
  const char* method;
  std::regex pattern;
  Answer (DevBackend::*handler)(const httplib::Request&, const std::vector<std::string>&);
};

const std::vector<std::string>& EndpointNames() {
  static const std::vector<std::string> names = {
      "registration", "status",         "configuration",  "log_upload",
      "association",  "key_request",    "key_withdrawal", "enrolment",
      "error_item",   "download_agent", "download_installer", "download_signature",
      "download"};
  return names;
}

std::filesystem::path DefaultDemoAgentPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto sibling = self.parent_path() / "tavik-demo-agent";
    if (std::filesystem::is_regular_file(sibling, ec)) return sibling;
  }
  return TAVIK_DEMO_AGENT_PATH;
}

std::filesystem::path DefaultSigningKeyPath() { return TAVIK_DEV_RELEASE_KEY; }

DevBackend::DevBackend(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()),
      requests_(clock_) {
  if (options_.config_file.empty()) options_.config_file = options_.data_dir / "config.json";
  if (options_.download_dir.empty()) options_.download_dir = options_.data_dir / "downloads";
  if (options_.cert_dir.empty()) options_.cert_dir = options_.data_dir / "certs";
  if (options_.ready_file.empty()) options_.ready_file = options_.data_dir / "ready.json";
  if (options_.demo_agent.empty()) options_.demo_agent = DefaultDemoAgentPath();
  if (options_.signing_key.empty()) options_.signing_key = DefaultSigningKeyPath();
}

base::Status DevBackend::SignOrUnsign(const std::filesystem::path& package,
                                      std::string_view comment, bool sign) {
  if (sign && options_.sign) {
    if (auto st = SignPackage(package, options_.signing_key, comment); !st) return st;
    log.Info("Signed {} for \"{}\"", package.string(), comment);
    return {};
  }
  std::error_code ec;
  std::filesystem::remove(SignatureFile(package), ec);
  if (ec) return base::Fail(base::Errorf("cannot remove the signature of {}: {}",
                                         package.string(), ec.message()));
  return {};
}

DevBackend::~DevBackend() { Stop(); }

std::string DevBackend::Now() const {
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(
      clock_.Now() + std::chrono::seconds(t_clock_offset.value_or(0)));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

std::string DevBackend::BaseURL(bool https) const {
  return https ? fmt::format("https://{}:{}", options_.listen_address, https_port_)
               : fmt::format("http://{}:{}", options_.listen_address, http_port_);
}

json DevBackend::ReadyInfo() const {
  auto urls = [this](bool https) {
    std::string base = BaseURL(https);
    return json{{"port", https ? https_port_ : http_port_},
                {"base_url", base},
                {"api_base_url", base + "/api/v1"},
                {"download_base_url", base + "/download"},
                {"rollbar_endpoint", base + "/api/1/item/"},
                {"admin_url", base + "/__admin"}};
  };
  json info = {{"pid", ::getpid()},
               {"http", urls(false)},
               {"config_file", options_.config_file.string()},
               {"download_dir", options_.download_dir.string()},
               {"signing_key", options_.sign ? options_.signing_key.string() : std::string()},
               {"agent_packages", agent_packages_}};
  if (options_.tls) {
    info["https"] = urls(true);
    info["ca_file"] = ca_file_.string();
  }
  return info;
}

base::Status DevBackend::PackDemoAgents() {
  auto bytes = ReadWholeFile(options_.demo_agent);
  if (!bytes) return base::Fail(base::Wrap("cannot read the demo agent", bytes.error()));
  demo_agent_bytes_ = std::move(*bytes);
  const std::string arch = HostArch();
  for (const auto& version : options_.agent_versions) {
    if (!IsSafePathElement(version)) {
      return base::Fail(base::Errorf("agent version \"{}\" is not usable in a file name", version));
    }
    for (const char* os : {"linux", "darwin"}) {
      std::string name = AgentPackageName(version, os, arch);
      auto file = AgentPackagePath(options_.download_dir, "", os, name);
      if (auto st = BuildAgentPackage(file, demo_agent_bytes_); !st) return st;
      if (auto st = SignOrUnsign(file, PackageComment("agent", version, os, arch), true); !st) {
        return st;
      }
      auto sum = Sha256File(file);
      if (!sum) return base::Fail(sum.error());
      log.Info("Demo agent {} for {}-{} packed at {} (sha256 {})", version, os, arch,
               file.string(), *sum);
      agent_packages_.push_back({{"version", version},
                                 {"os", os},
                                 {"arch", arch},
                                 {"name", name},
                                 {"file", file.string()},
                                 {"sha256", *sum}});
    }
  }
  return {};
}

base::Status DevBackend::WriteDefaultConfig() {
  std::error_code ec;
  if (std::filesystem::exists(options_.config_file, ec)) return {};
  json config = {
      {"applications",
       {{"agent",
         {{"action_type", "install"},
          {"version", options_.agent_versions.empty() ? "1.0.0" : options_.agent_versions[0]},
          {"checksum", "auto"},
          {"env_vars", {{"TAVIK_PRIVATE_IPV4", "127.0.0.1"}}}}}}},
      {"next_request_interval_sec", 30}};
  log.Info("Writing the default configuration to {}", options_.config_file.string());
  return WriteFileAtomically(options_.config_file, config.dump(2) + "\n");
}

base::Status DevBackend::Start() {
  if (started_) return base::Fail(base::Errorf("already started"));
  started_ = true;
  if (options_.data_dir.empty()) return base::Fail(base::Errorf("no data directory given"));
  std::error_code ec;
  std::filesystem::create_directories(options_.download_dir, ec);
  if (ec) {
    return base::Fail(base::Errorf("cannot create {}: {}", options_.download_dir.string(),
                                   ec.message()));
  }
  if (auto st = PackDemoAgents(); !st) return st;
  if (auto st = WriteDefaultConfig(); !st) return st;

  auto configure = [this](httplib::Server& s, std::string scheme) {
    auto handler = [this, scheme](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res, scheme);
    };
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    s.Options(".*", handler);
    // Long polls of the admin API hold a worker each; leave room for the supervisor's requests.
    s.new_task_queue = [] { return new httplib::ThreadPool(32); };
    s.set_keep_alive_timeout(1);
  };
  auto bind = [this](httplib::Server& s, int want) -> base::Result<int> {
    const std::string& host = options_.listen_address;
    int port = want == 0 ? s.bind_to_any_port(host) : (s.bind_to_port(host, want) ? want : -1);
    if (port <= 0) return base::Fail(base::Errorf("cannot listen on {}:{}", host, want));
    return port;
  };

  http_ = std::make_unique<httplib::Server>();
  configure(*http_, "http");
  auto port = bind(*http_, options_.http_port);
  if (!port) return base::Fail(port.error());
  http_port_ = *port;

  if (options_.tls) {
    auto certs = GenerateCertificates(options_.cert_dir, options_.tls_names);
    if (!certs) return base::Fail(base::Wrap("cannot make certificates", certs.error()));
    ca_file_ = certs->ca_cert;
    https_ = std::make_unique<httplib::SSLServer>(certs->server_cert.c_str(),
                                                  certs->server_key.c_str());
    if (!https_->is_valid()) return base::Fail(base::Errorf("cannot load the server certificate"));
    configure(*https_, "https");
    auto tls_port = bind(*https_, options_.https_port);
    if (!tls_port) return base::Fail(tls_port.error());
    https_port_ = *tls_port;
  }

  for (httplib::Server* s : {http_.get(), https_.get()}) {
    if (s == nullptr) continue;
    threads_.emplace_back([s] { s->listen_after_bind(); });
    // httplib's stop() does nothing until its accept loop runs, and it offers no notice of that
    // moment; wait for it here so that a Stop() right after Start() cannot be lost.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s->is_running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return base::Fail(base::Errorf("the listener did not start"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  json ready = ReadyInfo();
  if (auto st = WriteFileAtomically(options_.ready_file, ready.dump(2) + "\n"); !st) return st;
  log.Info("Serving {}{} (ready file {})", BaseURL(false),
           options_.tls ? " and " + BaseURL(true) : std::string(), options_.ready_file.string());
  return {};
}

void DevBackend::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.request_stop();  // ends long polls, which would otherwise hold the workers
  if (http_) http_->stop();
  if (https_) https_->stop();
  threads_.clear();  // joins
}

void DevBackend::Handle(const httplib::Request& req, httplib::Response& res,
                        const std::string& scheme) {
  auto start = std::chrono::steady_clock::now();
  bool admin = req.path == "/__admin" || req.path.starts_with("/__admin/");
  std::string endpoint;
  Answer answer;
  try {
    answer = admin ? HandleAdmin(req) : Dispatch(req, endpoint);
  } catch (const std::exception& e) {
    answer = {500, Dump(Detail(fmt::format("internal error: {}", e.what())))};
  }
  Send(req, res, answer);

  if (!admin) {
    RecordedRequest r;
    r.time = FormatMillis(clock_.Now());
    r.scheme = scheme;
    r.method = req.method;
    r.path = req.path;
    r.endpoint = endpoint;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace_back(name, value);
    }
    r.body = req.body;
    r.status = answer.reset ? 0 : answer.status;
    if (!endpoint.starts_with("download")) r.response_body = answer.body;
    // Recorded before the answer goes out, so a client that has its answer finds the record.
    requests_.Add(std::move(r));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  log.Info("{} {} {} [{}] -> {} ({} ms)", scheme, req.method, req.path,
           admin ? "admin" : (endpoint.empty() ? "unknown" : endpoint), answer.status, ms);
}

DevBackend::Answer DevBackend::Dispatch(const httplib::Request& req, std::string& endpoint) {
  static const std::vector<Route> routes = [] {
    std::vector<Route> r;
    auto add = [&r](const char* ep, const char* method, const char* pattern, auto handler) {
      r.push_back(Route{ep, method, std::regex(pattern), handler});
    };
    add("registration", "POST", "/api/v1/agent/supervisor/", &DevBackend::Registration);
    add("configuration", "POST", "/api/v1/agent/supervisor/config/", &DevBackend::Configuration);
    add("status", "PATCH", "/api/v1/agent/supervisor/([^/]*)/", &DevBackend::Status);
    add("log_upload", "POST", "/api/v1/agent/supervisor/([^/]*)/logs/", &DevBackend::LogUpload);
    add("association", "POST", "/api/v1/agent/supervisor/([^/]*)/associate-to-agent/",
        &DevBackend::Association);
    add("key_request", "GET", "/api/v1/agent/install/([^/]*)/key/", &DevBackend::KeyRequest);
    add("key_withdrawal", "DELETE", "/api/v1/agent/key/", &DevBackend::KeyWithdrawal);
    add("enrolment", "POST", "/api/v1/agent/deploy/", &DevBackend::Enrolment);
    add("error_item", "POST", "/api/1/item/", &DevBackend::ErrorItem);
    // Before the packages' own routes: a fault set for a package's download leaves its
    // signature's alone.
    add("download_signature", "GET",
        "/download/(agentv2|supervisor)/([^/]*)/([^/]*)/([^/]*\\.minisig)",
        &DevBackend::DownloadSignature);
    add("download_agent", "GET", "/download/agentv2/([^/]*)/([^/]*)/([^/]*)",
        &DevBackend::DownloadAgent);
    add("download_installer", "GET", "/download/supervisor/([^/]*)/([^/]*)/([^/]*)",
        &DevBackend::DownloadInstaller);
    add("download", "GET", "/download/(.*)", &DevBackend::DownloadFile);
    return r;
  }();

  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  const Route* path_match = nullptr;
  for (const auto& route : routes) {
    std::smatch m;
    if (!std::regex_match(req.path, m, route.pattern)) continue;
    if (path_match == nullptr) path_match = &route;
    if (method != route.method) continue;
    endpoint = route.endpoint;
    std::vector<std::string> args;
    for (std::size_t i = 1; i < m.size(); ++i) args.push_back(m[i].str());
    if (auto fault = faults_.Take(endpoint)) return ApplyFault(*fault, req, args, route.handler);
    return (this->*route.handler)(req, args);
  }
  if (path_match != nullptr) {
    endpoint = path_match->endpoint;
    return {405, Dump(Detail(fmt::format("method {} not allowed", req.method)))};
  }
  return {404, Dump(Detail("Not found."))};
}

bool DevBackend::Pause(std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto token = stop_.get_token();
  clock_.WaitUntil(lock, cv, token, clock_.SteadyNow() + d, [] { return false; });
  return !token.stop_requested();
}

DevBackend::Answer DevBackend::ApplyFault(
    const Fault& fault, const httplib::Request& req, const std::vector<std::string>& args,
    Answer (DevBackend::*handler)(const httplib::Request&, const std::vector<std::string>&)) {
  if (fault.delay_ms > 0 && !Pause(std::chrono::milliseconds(fault.delay_ms))) {
    return {503, Dump(Detail("the backend is stopping"))};
  }
  Answer answer;
  switch (fault.kind) {
    case FaultKind::kStatus:
      return {fault.status,
              fault.body.empty()
                  ? Dump(Detail(fmt::format("injected failure of {}", fault.endpoint)))
                  : fault.body};
    case FaultKind::kReset:
      answer.reset = true;
      return answer;
    case FaultKind::kGarbage:
      answer.body = RandomBytes(fault.size.value_or(kDefaultGarbageSize));
      return answer;
    case FaultKind::kHuge:
      answer.stream_size = fault.size.value_or(kDefaultHugeSize);
      return answer;
    case FaultKind::kEndless:
      answer.endless = true;
      return answer;
    case FaultKind::kStall:
      return (this->*handler)(req, args);
    case FaultKind::kTruncate:
      answer = (this->*handler)(req, args);
      answer.cut_at = std::min<std::uint64_t>(fault.size.value_or(answer.body.size() / 2),
                                              answer.body.size());
      return answer;
    case FaultKind::kClock:
      t_clock_offset = fault.offset_s;
      answer = (this->*handler)(req, args);
      t_clock_offset.reset();
      answer.clock_offset = fault.offset_s;
      return answer;
  }
  return answer;
}

void DevBackend::Send(const httplib::Request& req, httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  // Every answer is dated, as real servers' are; a clock fault dates it on the backend's clock.
  res.set_header("Date",
                 HTTPDate(clock_.Now() + std::chrono::seconds(answer.clock_offset.value_or(0))));
  if (answer.reset) {
    if (!ResetConnection(req)) log.Warning("No connection found to reset for {}", req.path);
    res.status = 500;
    return;
  }
  if (answer.cut_at) {
    // Announces the whole body, sends a part of it, then fails the write: the server closes
    // the connection.
    auto body = std::make_shared<std::string>(answer.body);
    std::size_t cut = *answer.cut_at;
    res.set_content_provider(body->size(), answer.content_type,
                             [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= cut) return false;
                               sink.write(body->data() + offset, cut - offset);
                               return true;
                             });
    return;
  }
  if (answer.stream_size || answer.endless) {
    auto token = stop_.get_token();
    auto chunk = [](std::uint64_t offset, std::uint64_t size, std::string& out) {
      out.clear();
      for (std::uint64_t i = offset; i < size && out.size() < kStreamChunk; ++i) {
        out.push_back(HugeByte(i, size));
      }
    };
    if (answer.endless) {
      // A body with no end and no length: padding until the client gives up, at about 4 MiB/s
      // so that a client without a bound fills its memory slowly enough to be watched.
      res.set_chunked_content_provider(
          answer.content_type, [token, chunk](std::size_t offset, httplib::DataSink& sink) {
            if (token.stop_requested()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            std::string out;
            chunk(offset, std::numeric_limits<std::uint64_t>::max(), out);
            return sink.write(out.data(), out.size());
          });
      return;
    }
    std::uint64_t size = *answer.stream_size;
    res.set_content_provider(
        size, answer.content_type,
        [token, chunk, size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (token.stop_requested()) return false;
          std::string out;
          chunk(offset, size, out);
          return sink.write(out.data(), out.size());
        });
    return;
  }
  res.set_content(answer.body, answer.content_type.c_str());
}

std::optional<DevBackend::Answer> DevBackend::CheckSigned(const httplib::Request& req,
                                                          const char* version_header) {
  std::string auth = HeaderValue(req, "Authorization");
  if (!auth.starts_with("Bearer ")) return Answer{401, Dump(Detail("missing bearer token"))};
  auto iat = VerifyJWT(auth.substr(7), options_.jwt_key);
  if (!iat) {
    return Answer{401, Dump(Detail(fmt::format("invalid token: {}", iat.error().Message())))};
  }
  if (t_clock_offset) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() +
        *t_clock_offset;
    if (*iat > now + kClockSkewSeconds || *iat < now - kClockSkewSeconds) {
      return Answer{401, Dump(Detail(fmt::format(
                             "invalid token: issued at {}, more than {} s from the server's time {}",
                             *iat, kClockSkewSeconds, now)))};
    }
  }
  if (HeaderValue(req, version_header).empty()) {
    return Answer{400, Dump(Detail(fmt::format("missing header {}", version_header)))};
  }
  return std::nullopt;
}

DevBackend::Answer DevBackend::Registration(const httplib::Request& req,
                                            const std::vector<std::string>&) {
  if (auto denied = CheckSigned(req, kSupervisorVersionHeader)) return *denied;
  json body = json::parse(req.body, nullptr, false);
  static const std::regex kMAC("([0-9a-f]{2}:){5}[0-9a-f]{2}");
  if (!body.is_object() || !IsString(body, "mac_address") || !IsString(body, "version") ||
      !std::regex_match(body["mac_address"].get<std::string>(), kMAC)) {
    return {400, Dump(Detail("body needs \"mac_address\" (six lowercase hex pairs joined by "
                             "\":\") and \"version\""))};
  }
  auto record = registry_.RegisterSupervisor(body["mac_address"], body["version"], Now());
  if (!record) {
    return {409, Dump(Detail(fmt::format("supervisor with mac address {} already exists",
                                         body["mac_address"].get<std::string>())))};
  }
  return {201, Dump(*record)};
}

DevBackend::Answer DevBackend::Status(const httplib::Request& req,
                                      const std::vector<std::string>& args) {
  if (auto denied = CheckSigned(req, kSupervisorVersionHeader)) return *denied;
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !IsString(body, "status") || !IsString(body, "version")) {
    return {400, Dump(Detail("body needs text \"status\" and \"version\""))};
  }
  if (!registry_.UpdateStatus(args[0], body["status"], body["version"], Now())) {
    return {404, Dump(Detail("Not found."))};
  }
  return {200, Dump({{"id", args[0]}, {"status", body["status"]}, {"version", body["version"]}})};
}

DevBackend::Answer DevBackend::Configuration(const httplib::Request& req,
                                             const std::vector<std::string>&) {
  if (auto denied = CheckSigned(req, kSupervisorVersionHeader)) return *denied;
  json body = json::parse(req.body, nullptr, false);
  if (std::string problem = CheckConfigRequest(body); !problem.empty()) {
    return {400, Dump(Detail(problem))};
  }
  // Read anew for every request, so that an operator's edit applies to the next poll.
  auto text = ReadWholeFile(options_.config_file);
  if (!text) return {500, Dump(Detail(text.error().Message()))};
  json config = json::parse(*text, nullptr, false);
  if (config.is_discarded()) {
    log.Error("Configuration file {} is not valid JSON", options_.config_file.string());
    return {500, Dump(Detail(fmt::format("configuration file {} is not valid JSON",
                                         options_.config_file.string())))};
  }
  if (config.is_object()) {
    FillChecksums(config, body);
    if (export_logs_once_.exchange(false)) config["export_logs"] = true;
    if (options_.spread_intervals && config.contains("next_request_interval_sec") &&
        config["next_request_interval_sec"].is_number_integer()) {
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
              .count();
      config["next_request_interval_sec"] = SpreadInterval(
          config["next_request_interval_sec"].get<std::int64_t>(),
          SpreadKey(body["applications"]["supervisor"]["id"].get<std::int64_t>(),
                    body["hostname"].get<std::string>()),
          now);
    }
  }
  return {200, Dump(config)};
}

void DevBackend::FillChecksums(json& config, const json& request) {
  if (!config.contains("applications") || !config["applications"].is_object()) return;
  const std::string os = request["os_type"];
  const std::string arch = request["cpu_arch"];
  for (const char* app : {"agent", "supervisor"}) {
    json& apps = config["applications"];
    if (!apps.contains(app) || !apps[app].is_object()) continue;
    json& instr = apps[app];
    if (instr.value("checksum", json()) != "auto") continue;
    std::string version = instr.value("version", json()).is_string() ? instr["version"] : "";
    std::string sum;
    if (IsSafePathElement(version) && IsSafePathElement(os) && IsSafePathElement(arch)) {
      auto file = std::string_view(app) == "agent"
                      ? AgentPackagePath(options_.download_dir, "", os,
                                         AgentPackageName(version, os, arch))
                      : InstallerPath(options_.download_dir, "", os,
                                      InstallerName(version, os, arch));
      auto s = Sha256File(file);
      if (s) {
        sum = *s;
      } else {
        log.Warning("No package for the {} checksum: {}", app, s.error());
      }
    }
    instr["checksum"] = sum;
  }
}

DevBackend::Answer DevBackend::LogUpload(const httplib::Request& req,
                                         const std::vector<std::string>& args) {
  if (auto denied = CheckSigned(req, kSupervisorVersionHeader)) return *denied;
  if (!registry_.HasSupervisor(args[0])) return {404, Dump(Detail("Not found."))};
  json body = json::parse(req.body, nullptr, false);
  if (std::string problem = CheckLogUpload(body, args[0]); !problem.empty()) {
    return {400, Dump(Detail(problem))};
  }
  std::size_t lines = body["log_lines"].is_array() ? body["log_lines"].size() : 0;
  return {201, Dump({{"status", "received"}, {"lines", lines}})};
}

DevBackend::Answer DevBackend::Association(const httplib::Request& req,
                                           const std::vector<std::string>& args) {
  if (auto denied = CheckSigned(req, kAgentVersionHeader)) return *denied;
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !IsString(body, "agent_secret_key") ||
      body["agent_secret_key"].get<std::string>().empty()) {
    return {400, Dump(Detail("body needs a non-empty \"agent_secret_key\""))};
  }
  switch (registry_.Associate(args[0], body["agent_secret_key"], Now())) {
    case Registry::AssociateResult::kUnknownSupervisor:
      return {404, Dump(Detail("Not found."))};
    case Registry::AssociateResult::kUnknownKey:
      return {404, Dump(Detail("unknown agent secret key"))};
    case Registry::AssociateResult::kOK:
      break;
  }
  return {200, Dump(Detail("associated"))};
}

DevBackend::Answer DevBackend::KeyRequest(const httplib::Request&,
                                          const std::vector<std::string>& args) {
  auto id = ParseID(args[0]);
  if (!id) return {404, Dump(Detail("Not found."))};
  return {200, Dump(json(registry_.IssueKey(*id)))};
}

DevBackend::Answer DevBackend::KeyWithdrawal(const httplib::Request& req,
                                             const std::vector<std::string>&) {
  std::string key = HeaderValue(req, kAgentKeyHeader);
  if (key.empty()) return {400, Dump(Detail(fmt::format("missing header {}", kAgentKeyHeader)))};
  if (!registry_.WithdrawKey(key)) return {404, Dump(Detail("unknown agent secret key"))};
  return {200, Dump(Detail("deleted"))};
}

DevBackend::Answer DevBackend::Enrolment(const httplib::Request& req,
                                         const std::vector<std::string>&) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !IsString(body, "deployment_key") || !IsString(body, "name") ||
      body["deployment_key"].get<std::string>().empty()) {
    return {400, Dump(Detail("body needs a non-empty \"deployment_key\" and a \"name\""))};
  }
  std::int64_t id = registry_.Enrol(body["deployment_key"], body["name"]);
  return {201, Dump({{"agent_id", id}, {"name", body["name"]}})};
}

DevBackend::Answer DevBackend::ErrorItem(const httplib::Request& req,
                                         const std::vector<std::string>&) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return {400, Dump({{"err", 1}, {"message", "invalid JSON payload"}})};
  std::string token = HeaderValue(req, "X-Rollbar-Access-Token");
  if (token.empty() && IsString(body, "access_token")) token = body["access_token"];
  if (!options_.rollbar_token.empty() && token != options_.rollbar_token) {
    return {403, Dump({{"err", 1}, {"message", "invalid access token"}})};
  }
  static std::atomic<std::uint64_t> items{0};
  std::string uuid = Sha256Hex(fmt::format("{} {} {}", ::getpid(), ++items, Now())).substr(0, 32);
  return {200, Dump({{"err", 0}, {"result", {{"id", nullptr}, {"uuid", uuid}}}})};
}

DevBackend::Answer DevBackend::DownloadAgent(const httplib::Request& req,
                                             const std::vector<std::string>& args) {
  const std::string &env = args[0], &os = args[1], &name = args[2];
  if ((!env.empty() && !IsSafePathElement(env)) || !IsSafePathElement(os) ||
      !IsSafePathElement(name)) {
    return {404, Dump(Detail("Not found."))};
  }
  std::string rel = fmt::format("agentv2/{}/{}", os, name);
  if (!env.empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(AgentPackagePath(options_.download_dir, env, os, name),
                                         ec)) {
      rel = fmt::format("agentv2/{}/{}/{}", env, os, name);
    }
  }
  return DownloadFile(req, {rel});
}

DevBackend::Answer DevBackend::DownloadInstaller(const httplib::Request& req,
                                                 const std::vector<std::string>& args) {
  const std::string &env = args[0], &os = args[1], &name = args[2];
  if ((!env.empty() && !IsSafePathElement(env)) || !IsSafePathElement(os) ||
      !IsSafePathElement(name)) {
    return {404, Dump(Detail("Not found."))};
  }
  std::string rel = fmt::format("supervisor/{}/{}", os, name);
  if (!env.empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(InstallerPath(options_.download_dir, env, os, name),
                                         ec)) {
      rel = fmt::format("supervisor/{}/{}/{}", env, os, name);
    }
  }
  return DownloadFile(req, {rel});
}

DevBackend::Answer DevBackend::DownloadSignature(const httplib::Request& req,
                                                 const std::vector<std::string>& args) {
  // Looked up as its package is: the environment's own when there is one.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  return args[0] == "agentv2" ? DownloadAgent(req, rest) : DownloadInstaller(req, rest);
}

DevBackend::Answer DevBackend::DownloadFile(const httplib::Request&,
                                            const std::vector<std::string>& args) {
  // Every element must be a plain name, so that no request reaches outside the directory.
  std::filesystem::path file = options_.download_dir;
  std::string_view rest = args[0];
  while (true) {
    auto slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (!IsSafePathElement(element)) return {404, Dump(Detail("Not found."))};
    file /= element;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return {404, Dump(Detail("Not found."))};
  auto data = ReadWholeFile(file);
  if (!data) return {500, Dump(Detail(data.error().Message()))};
  return {200, std::move(*data), ContentTypeOf(file.filename().string())};
}

}  // namespace tavik::devbackend
