// The development backend: a stand-in, on 127.0.0.1, for the maker's backend API, download server
// and error-tracking endpoint, used by the end-to-end tests and the demo. One listener speaks HTTP
// and, optionally, a second one HTTPS with a certificate made at start; both serve the same paths:
//
//   /api/v1/...        the backend API (the supervisor's TAVIK_API_BASE_URL)
//   /download/...      the download server (TAVIK_DOWNLOAD_BASE_URL)
//   /api/1/item/       the error-tracking item endpoint (TAVIK_ROLLBAR_ENDPOINT)
//   /__admin/...       the admin API for tests and operators (README, "Development backend")
//
// Every API, download and error-tracking request is recorded and logged (one line each).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "devbackend/fault_table.h"
#include "devbackend/registry.h"
#include "devbackend/request_log.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tavik::devbackend {

struct Options {
  // Holds the defaults of the paths below; created as needed. Required.
  std::filesystem::path data_dir;
  std::filesystem::path config_file;   // default data_dir/config.json
  std::filesystem::path download_dir;  // default data_dir/downloads
  std::filesystem::path cert_dir;      // default data_dir/certs
  std::filesystem::path ready_file;    // default data_dir/ready.json
  // The address both listeners bind and the URLs name; another than 127.0.0.1 lets hosts in
  // other network namespaces reach the backend.
  std::string listen_address = "127.0.0.1";
  int http_port = 0;                   // 0: any free port
  bool tls = false;                    // also serve HTTPS
  int https_port = 0;                  // 0: any free port
  // Names the server certificate holds beside localhost and 127.0.0.1 (host names or addresses).
  std::vector<std::string> tls_names;
  // The request-signing key as the supervisor holds it (its text is the HMAC key).
  std::string jwt_key;
  // When not empty, error-tracking items must carry this access token.
  std::string rollbar_token;
  // Versions of the demo agent packed at start, for the os words "linux" and "darwin".
  std::vector<std::string> agent_versions = {"1.0.0"};
  // The demo agent executable to pack; default DefaultDemoAgentPath().
  std::filesystem::path demo_agent;
  // The minisign secret key (unencrypted) that every package the backend makes is signed with,
  // "<package>.minisig" beside it; default DefaultSigningKeyPath(), the development release key.
  std::filesystem::path signing_key;
  // False: packages are served without a signature.
  bool sign = true;
  // Hand each supervisor "next_request_interval_sec" shortened to the time to its own slot of
  // the interval (devbackend/spreading.h), so that a fleet's polls spread over the interval.
  bool spread_intervals = false;
  // Time source for long-poll waits and the spreading; default the real clock. Must outlive the
  // backend.
  base::Clock* clock = nullptr;
};

// The demo agent beside the running executable, else the one this project built.
[[nodiscard]] std::filesystem::path DefaultDemoAgentPath();

// The development release key (tools/dev_secrets/dev_release.key).
[[nodiscard]] std::filesystem::path DefaultSigningKeyPath();

// The names of the exchanges, as used in request records and fault injection.
[[nodiscard]] const std::vector<std::string>& EndpointNames();

class DevBackend {
 public:
  explicit DevBackend(Options options);
  ~DevBackend();  // stops
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  // Packs the demo agent, writes the default configuration file when there is none, makes the
  // certificates (with TLS), binds the listeners, starts serving and writes the ready file.
  // Fails with the reason; nothing keeps running then. Call once.
  [[nodiscard]] base::Status Start();
  // Ends waiting admin queries, stops the listeners and joins their threads. Idempotent.
  void Stop();

  [[nodiscard]] int http_port() const { return http_port_; }
  [[nodiscard]] int https_port() const { return https_port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  [[nodiscard]] std::string BaseURL(bool https) const;
  // What the ready file holds: {"pid", "http": {"port", "base_url", "api_base_url",
  // "download_base_url", "rollbar_endpoint", "admin_url"}, "https": {...} (with TLS), "ca_file"
  // (with TLS), "config_file", "download_dir", "signing_key" ("" when unsigned),
  // "agent_packages": [{"version", "os", "arch", "name", "file", "sha256"}]}.
  [[nodiscard]] nlohmann::json ReadyInfo() const;

  [[nodiscard]] RequestLog& requests() { return requests_; }
  [[nodiscard]] FaultTable& faults() { return faults_; }
  [[nodiscard]] Registry& registry() { return registry_; }

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // How an injected fault makes the answer go out (FaultKind); all unset for a plain answer.
    bool reset = false;                        // no answer: the connection is reset
    std::optional<std::size_t> cut_at;         // only this many bytes of `body`, then close
    std::optional<std::uint64_t> stream_size;  // a streamed JSON object of this size
    bool endless = false;                      // a streamed body that never ends
    std::optional<std::int64_t> clock_offset;  // the Date header of a clock this far off
  };
  struct Route;

  void Handle(const httplib::Request& req, httplib::Response& res, const std::string& scheme);
  Answer Dispatch(const httplib::Request& req, std::string& endpoint);
  Answer HandleAdmin(const httplib::Request& req);

  // Checks the bearer token and the version header (`version_header`); an answer when they fail.
  std::optional<Answer> CheckSigned(const httplib::Request& req, const char* version_header);
  // The answer of a request that a fault of the table applies to.
  Answer ApplyFault(const Fault& fault, const httplib::Request& req,
                    const std::vector<std::string>& args,
                    Answer (DevBackend::*handler)(const httplib::Request&,
                                                  const std::vector<std::string>&));
  // Sends `answer` through `res`, acting out the fault behaviour it carries.
  void Send(const httplib::Request& req, httplib::Response& res, const Answer& answer);
  // Waits `d`, or less when the backend stops; false when it stopped.
  bool Pause(std::chrono::milliseconds d);

  Answer Registration(const httplib::Request& req, const std::vector<std::string>& args);
  Answer Status(const httplib::Request& req, const std::vector<std::string>& args);
  Answer Configuration(const httplib::Request& req, const std::vector<std::string>& args);
  Answer LogUpload(const httplib::Request& req, const std::vector<std::string>& args);
  Answer Association(const httplib::Request& req, const std::vector<std::string>& args);
  Answer KeyRequest(const httplib::Request& req, const std::vector<std::string>& args);
  Answer KeyWithdrawal(const httplib::Request& req, const std::vector<std::string>& args);
  Answer Enrolment(const httplib::Request& req, const std::vector<std::string>& args);
  Answer ErrorItem(const httplib::Request& req, const std::vector<std::string>& args);
  Answer DownloadAgent(const httplib::Request& req, const std::vector<std::string>& args);
  Answer DownloadInstaller(const httplib::Request& req, const std::vector<std::string>& args);
  Answer DownloadSignature(const httplib::Request& req, const std::vector<std::string>& args);
  Answer DownloadFile(const httplib::Request& req, const std::vector<std::string>& args);

  Answer AdminRequests(const httplib::Request& req);
  Answer AdminFaults(const httplib::Request& req);
  Answer AdminConfig(const httplib::Request& req);
  Answer AdminAgentPackage(const httplib::Request& req);
  Answer AdminInstaller(const httplib::Request& req);
  Answer AdminFiles();

  // Fills "checksum": "auto" of the agent and supervisor instructions from the packages in the
  // download directory, for the os and processor words of the request.
  void FillChecksums(nlohmann::json& config, const nlohmann::json& request);
  [[nodiscard]] base::Status PackDemoAgents();
  // Signs `package` (when `sign`) for `comment`; without, removes an earlier signature of it.
  [[nodiscard]] base::Status SignOrUnsign(const std::filesystem::path& package,
                                          std::string_view comment, bool sign);
  [[nodiscard]] base::Status WriteDefaultConfig();
  [[nodiscard]] std::string Now() const;

  Options options_;
  base::Clock& clock_;
  std::string demo_agent_bytes_;
  nlohmann::json agent_packages_ = nlohmann::json::array();
  std::filesystem::path ca_file_;

  RequestLog requests_;
  FaultTable faults_;
  Registry registry_;
  std::atomic<bool> export_logs_once_{false};
  std::mutex config_mu_;  // serialises writers of the configuration file

  std::stop_source stop_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<httplib::Server> https_;
  std::vector<std::jthread> threads_;
  int http_port_ = 0;
  int https_port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

// The text of a JSON answer body (invalid UTF-8 replaced) and the {"detail": text} error body, for
// the backend's handlers and its admin API alike.
[[nodiscard]] std::string Dump(const nlohmann::json& j);
[[nodiscard]] nlohmann::json Detail(std::string_view text);

}  // namespace tavik::devbackend
