// The admin API of the development backend (paths below /__admin), for tests and operators.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "devbackend/dev_backend.h"
#include "devbackend/files.h"
#include "devbackend/packages.h"

namespace tavik::devbackend {
namespace {

using json = nlohmann::json;

// The longest a request query may wait for its matches.
constexpr std::chrono::milliseconds kMaxWait{120000};
// The wait of a request query that gives no "timeout_ms": 10 seconds, which is under the kMaxWait
// cap.
constexpr std::chrono::milliseconds kDefaultWait{10000};


// An absent parameter and an empty one both read as empty text, so callers treat "since=" the same
// as no "since" at all.
std::string Param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// A non-negative decimal query parameter; `fallback` when absent, nullopt when malformed.
std::optional<std::uint64_t> NumberParam(const httplib::Request& req, const char* name,
                                         std::uint64_t fallback) {
  std::string text = Param(req, name);
  if (text.empty()) return fallback;
  // Keeping to 18 digits holds the value below 10^18, so std::stoull can never overflow and throw;
  // signs, spaces and hex prefixes fail the digit check. For example, "42" gives 42, "-1" and "4x"
  // give nullopt, and "" gives the fallback.
  if (text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  return std::stoull(text);
}

// A text member of an admin body; `fallback` when absent, nullopt when of another type.
std::optional<std::string> TextMember(const json& body, const char* name,
                                      const std::string& fallback = "") {
  // A JSON null counts as absent, so {"env": null} yields the fallback just as a missing member
  // does.
  if (!body.contains(name) || body[name].is_null()) return fallback;
  if (!body[name].is_string()) return std::nullopt;
  return body[name].get<std::string>();
}

// A boolean member of an admin body; `fallback` when absent, nullopt when of another type.
std::optional<bool> BoolMember(const json& body, const char* name, bool fallback) {
  if (!body.contains(name) || body[name].is_null()) return fallback;
  if (!body[name].is_boolean()) return std::nullopt;
  return body[name].get<bool>();
}

}  // namespace

// Paths are compared whole. A known path asked with the wrong method falls through to the 404 at
// the end, except faults and config, whose handlers answer 405 themselves; a POST to
// /__admin/requests, for instance, gets the 404.
DevBackend::Answer DevBackend::HandleAdmin(const httplib::Request& req) {
  const std::string& p = req.path;
  const std::string& m = req.method;
  if (p == "/__admin/ready" && m == "GET") return {200, Dump(ReadyInfo())};
  if (p == "/__admin/requests") {
    if (m == "GET") return AdminRequests(req);
    if (m == "DELETE") {
      requests_.Clear();
      return {200, Dump(Detail("cleared"))};
    }
  }
  if (p == "/__admin/faults") return AdminFaults(req);
  if (p == "/__admin/config") return AdminConfig(req);
  if (p == "/__admin/export-logs" && m == "POST") {
    // A bool, not a count: several posts before the next configuration answer still ask for a
    // single upload.
    export_logs_once_ = true;
    return {200, Dump(Detail("the next configuration answer asks for a log upload"))};
  }
  if (p == "/__admin/state") {
    if (m == "GET") return {200, Dump(registry_.ToJSON())};
    if (m == "DELETE") {
      registry_.Reset();
      return {200, Dump(Detail("reset"))};
    }
  }
  if (p == "/__admin/files" && m == "GET") return AdminFiles();
  if (p == "/__admin/agent-packages" && m == "POST") return AdminAgentPackage(req);
  if (p == "/__admin/installers" && m == "POST") return AdminInstaller(req);
  return {404, Dump(Detail(fmt::format("no admin operation {} {}", m, p)))};
}

// The long-poll query: the filter built from endpoint, method, path pattern and since goes to
// requests_.Wait, which returns once `min` records match, the wait runs out, or the backend stops.
// The answer is 408 when incomplete, but it carries the matches found so far and last_seq either
// way.
DevBackend::Answer DevBackend::AdminRequests(const httplib::Request& req) {
  RequestFilter filter;
  filter.endpoint = Param(req, "endpoint");
  filter.method = Param(req, "method");
  if (std::string path = Param(req, "path"); !path.empty()) {
    try {
      // std::regex throws regex_error on a malformed pattern; that error becomes a 400 carrying
      // the library's message.
      filter.path = std::regex(path);
    } catch (const std::regex_error& e) {
      return {400, Dump(Detail(fmt::format("bad path pattern: {}", e.what())))};
    }
  }
  auto since = NumberParam(req, "since", 0);
  auto min = NumberParam(req, "min", 0);
  auto timeout = NumberParam(req, "timeout_ms", static_cast<std::uint64_t>(kDefaultWait.count()));
  // One malformed parameter out of the three rejects the whole query. Absent ones have already
  // taken their defaults: since 0, min 0 and timeout 10 s.
  if (!since || !min || !timeout) {
    return {400, Dump(Detail("since, min and timeout_ms must be decimal numbers"))};
  }
  filter.since = *since;
  // For example, timeout_ms=500000 waits 120000 ms, and timeout_ms=0 waits not at all. The
  // 18-digit limit keeps the value within the range of milliseconds.
  auto wait = std::min(std::chrono::milliseconds(*timeout), kMaxWait);
  // The stop token lets Stop end this wait at once instead of holding the listener thread for up
  // to two minutes.
  auto result = requests_.Wait(filter, *min, wait, stop_.get_token());
  json list = json::array();
  for (const auto& r : result.matches) list.push_back(r.ToJSON());
  return {result.complete ? 200 : 408,
          Dump({{"requests", std::move(list)},
                {"complete", result.complete},
                {"last_seq", result.last_seq}})};
}

// GET lists the table. DELETE clears one endpoint's fault, or every fault when the "endpoint"
// parameter is absent or empty. POST checks the body member by member and replaces that endpoint's
// fault. Each of them answers with the whole table after the change.
DevBackend::Answer DevBackend::AdminFaults(const httplib::Request& req) {
  auto list = [this] {
    json out = json::array();
    for (const auto& f : faults_.List()) out.push_back(f.ToJSON());
    return json{{"faults", std::move(out)}};
  };
  if (req.method == "GET") return {200, Dump(list())};
  if (req.method == "DELETE") {
    faults_.Clear(Param(req, "endpoint"));
    return {200, Dump(list())};
  }
  if (req.method != "POST") return {405, Dump(Detail("use GET, POST or DELETE"))};
  // This parses without exceptions: malformed text yields a discarded value, which is not an
  // object, so it ends in the 400 below.
  json body = json::parse(req.body, nullptr, false);
  const auto& names = EndpointNames();
  if (!body.is_object() || !body.contains("endpoint") || !body["endpoint"].is_string() ||
      std::find(names.begin(), names.end(), body["endpoint"].get<std::string>()) ==
          names.end()) {
    return {400, Dump(Detail(fmt::format("\"endpoint\" must be one of {}",
                                         fmt::join(names, ", "))))};
  }
  Fault f;
  f.endpoint = body["endpoint"];
  // When "status" is absent the Fault default of 500 stays.
  if (body.contains("status")) {
    if (!body["status"].is_number_integer() || body["status"].get<int>() < 100 ||
        body["status"].get<int>() > 599) {
      return {400, Dump(Detail("\"status\" must be an HTTP status code"))};
    }
    f.status = body["status"];
  }
  // An absent or null count leaves `remaining` unset, so the fault holds until it is cleared.
  if (body.contains("count") && !body["count"].is_null()) {
    if (!body["count"].is_number_integer() || body["count"].get<int>() < 1) {
      return {400, Dump(Detail("\"count\" must be a positive integer"))};
    }
    f.remaining = body["count"].get<int>();
  }
  // An absent body stays empty; when a status fault is answered, an empty body means a JSON
  // "detail" text is sent instead.
  auto text = TextMember(body, "body");
  if (!text) return {400, Dump(Detail("\"body\" must be text"))};
  f.body = *text;
  // The kind defaults to "status". The second ParseFaultKind call in the else branch cannot fail,
  // since the condition has just checked it.
  if (auto kind = TextMember(body, "kind", "status"); !kind || !ParseFaultKind(*kind)) {
    return {400, Dump(Detail("\"kind\" must be one of status, stall, reset, truncate, garbage, "
                             "huge, endless, clock"))};
  } else {
    f.kind = *ParseFaultKind(*kind);
  }
  // An explicit delay_ms of 0 keeps a stall at 0; only an absent delay_ms on a stall takes 60000,
  // and other kinds default to 0.
  if (body.contains("delay_ms")) {
    if (!body["delay_ms"].is_number_integer() || body["delay_ms"].get<std::int64_t>() < 0 ||
        body["delay_ms"].get<std::int64_t>() > kMaxFaultDelayMs) {
      return {400, Dump(Detail(fmt::format("\"delay_ms\" must be an integer from 0 to {}",
                                           kMaxFaultDelayMs)))};
    }
    f.delay_ms = body["delay_ms"];
  } else if (f.kind == FaultKind::kStall) {
    f.delay_ms = 60000;  // longer than any client's time-out
  }
  // nlohmann stores a non-negative JSON integer as unsigned, so this test refuses negative
  // numbers, fractions and text. An absent size leaves each kind's own default.
  if (body.contains("size") && !body["size"].is_null()) {
    if (!body["size"].is_number_unsigned()) {
      return {400, Dump(Detail("\"size\" must be a non-negative integer"))};
    }
    f.size = body["size"].get<std::uint64_t>();
  }
  // The offset may be negative and is stored for any kind, though the clock kind is the only one
  // that uses it.
  if (body.contains("offset_s")) {
    if (!body["offset_s"].is_number_integer()) {
      return {400, Dump(Detail("\"offset_s\" must be an integer"))};
    }
    f.offset_s = body["offset_s"];
  }
  // This replaces any earlier fault of the same endpoint, its remaining count included.
  faults_.Set(std::move(f));
  return {201, Dump(list())};
}

// GET returns the file's text unchanged, under the Answer's default JSON content type. PUT accepts
// any JSON object, with no check of its members, and rewrites the file pretty-printed with
// two-space indentation and a trailing newline.
DevBackend::Answer DevBackend::AdminConfig(const httplib::Request& req) {
  if (req.method == "GET") {
    auto text = ReadWholeFile(options_.config_file);
    if (!text) return {500, Dump(Detail(text.error().Message()))};
    return {200, std::move(*text)};
  }
  if (req.method != "PUT") return {405, Dump(Detail("use GET or PUT"))};
  json config = json::parse(req.body, nullptr, false);
  if (!config.is_object()) return {400, Dump(Detail("the configuration must be a JSON object"))};
  // Parsing happens outside the lock; only the write is serialised.
  std::lock_guard lock(config_mu_);
  if (auto st = WriteFileAtomically(options_.config_file, config.dump(2) + "\n"); !st) {
    return {500, Dump(Detail(st.error().Message()))};
  }
  return {200, Dump(Detail("saved"))};
}

// This builds an agent package from "script", or from demo_agent_bytes_ when the script is empty.
// It then signs the package or removes an earlier signature, and answers with the package's name,
// path and SHA-256. "os" defaults to linux, "arch" to HostArch(), and "env" to empty.
DevBackend::Answer DevBackend::AdminAgentPackage(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return {400, Dump(Detail("body must be a JSON object"))};
  auto version = TextMember(body, "version");
  auto os = TextMember(body, "os", "linux");
  auto arch = TextMember(body, "arch", HostArch());
  auto env = TextMember(body, "env");
  auto script = TextMember(body, "script");
  auto sign = BoolMember(body, "signed", true);
  // "signed" is checked on its own because it is the only boolean member and has its own message.
  if (!sign) return {400, Dump(Detail("\"signed\" must be true or false"))};
  if (!version || !os || !arch || !env || !script || !IsSafePathElement(*version) ||
      !IsSafePathElement(*os) || !IsSafePathElement(*arch) ||
      (!env->empty() && !IsSafePathElement(*env))) {
    return {400, Dump(Detail("\"version\" is required; \"version\", \"os\", \"arch\" and \"env\" "
                             "must be plain names; \"script\" must be text"))};
  }
  std::string name = AgentPackageName(*version, *os, *arch);
  auto file = AgentPackagePath(options_.download_dir, *env, *os, name);
  if (auto st = BuildAgentPackage(file, script->empty() ? demo_agent_bytes_ : *script); !st) {
    return {500, Dump(Detail(st.error().Message()))};
  }
  if (auto st = SignOrUnsign(file, PackageComment("agent", *version, *os, *arch), *sign); !st) {
    return {500, Dump(Detail(st.error().Message()))};
  }
  auto sum = Sha256File(file);
  if (!sum) return {500, Dump(Detail(sum.error().Message()))};
  // "signature" names a file only when both the request and options_.sign ask for signing;
  // otherwise it is "".
  return {201, Dump({{"version", *version},
                     {"os", *os},
                     {"arch", *arch},
                     {"env", *env},
                     {"name", name},
                     {"file", file.string()},
                     {"signature", *sign && options_.sign ? SignatureFile(file).string() : ""},
                     {"sha256", *sum}})};
}

// This works like AdminAgentPackage, but it builds only linux installers, which is why "os" is
// left out of the path-element check. It also takes its content either from a script or from an
// executable file that the backend reads.
DevBackend::Answer DevBackend::AdminInstaller(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return {400, Dump(Detail("body must be a JSON object"))};
  auto version = TextMember(body, "version");
  auto os = TextMember(body, "os", "linux");
  auto arch = TextMember(body, "arch", HostArch());
  auto env = TextMember(body, "env");
  auto executable = TextMember(body, "executable");
  auto script = TextMember(body, "script");
  auto sign = BoolMember(body, "signed", true);
  if (!sign) return {400, Dump(Detail("\"signed\" must be true or false"))};
  if (!version || !os || !arch || !env || !executable || !script ||
      !IsSafePathElement(*version) || !IsSafePathElement(*arch) ||
      (!env->empty() && !IsSafePathElement(*env))) {
    return {400, Dump(Detail("\"version\" is required; \"version\", \"arch\" and \"env\" must be "
                             "plain names; \"executable\" and \"script\" must be text"))};
  }
  if (*os != "linux") {
    return {400, Dump(Detail("only linux installers are built; place other installers in the "
                             "download directory"))};
  }
  // If both are empty they are equal and the request fails; if both are given it fails as well.
  // Exactly one must be non-empty.
  if (executable->empty() == script->empty()) {
    return {400, Dump(Detail("give exactly one of \"executable\" (a file path) and \"script\""))};
  }
  std::string content = *script;
  if (!executable->empty()) {
    // A file that cannot be read is answered with 400, since the path came from the caller.
    auto bytes = ReadWholeFile(*executable);
    if (!bytes) return {400, Dump(Detail(bytes.error().Message()))};
    content = std::move(*bytes);
  }
  std::string name = InstallerName(*version, *os, *arch);
  auto file = InstallerPath(options_.download_dir, *env, *os, name);
  if (auto st = BuildInstaller(file, *version, content); !st) {
    return {500, Dump(Detail(st.error().Message()))};
  }
  if (auto st = SignOrUnsign(file, PackageComment("supervisor", *version, *os, *arch), *sign);
      !st) {
    return {500, Dump(Detail(st.error().Message()))};
  }
  auto sum = Sha256File(file);
  if (!sum) return {500, Dump(Detail(sum.error().Message()))};
  return {201, Dump({{"version", *version},
                     {"os", *os},
                     {"arch", *arch},
                     {"env", *env},
                     {"name", name},
                     {"file", file.string()},
                     {"signature", *sign && options_.sign ? SignatureFile(file).string() : ""},
                     {"sha256", *sum}})};
}

// This walks download_dir recursively. An error ends the walk quietly, so a missing directory
// yields an empty list and a failure partway through keeps what was found so far.
DevBackend::Answer DevBackend::AdminFiles() {
  json files = json::array();
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (auto it = std::filesystem::recursive_directory_iterator(options_.download_dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Names starting with "." are the temporary files of writes in progress.
    if (it->is_regular_file(ec) && !it->path().filename().string().starts_with(".")) {
      found.push_back(it->path());
    }
  }
  // Directory iteration order is unspecified; sorting gives the same order on every call.
  std::sort(found.begin(), found.end());
  for (const auto& path : found) {
    auto sum = Sha256File(path);
    if (!sum) continue;  // removed while listing
    // Paths are given relative to download_dir, for example "linux/name" rather than the absolute
    // path.
    files.push_back({{"path", std::filesystem::relative(path, options_.download_dir).string()},
                     {"size", std::filesystem::file_size(path, ec)},
                     {"sha256", *sum}});
  }
  return {200, Dump({{"files", std::move(files)}})};
}

}  // namespace tavik::devbackend
