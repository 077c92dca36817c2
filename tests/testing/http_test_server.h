// An httplib server on 127.0.0.1 (plain or TLS) for tests of the real HTTP client: it records
// what it sees and serves a few fixed routes, plus any the test adds. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testing/self_signed_cert.h"

namespace tavik::testing {

// What a test server saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  // Header names exactly as they arrived.
  std::vector<std::pair<std::string, std::string>> headers;
  int remote_port = 0;

  [[nodiscard]] std::string Header(std::string_view exact_name) const {
    for (const auto& [k, v] : headers) {
      if (k == exact_name) return v;
    }
    return "<none>";
  }
};

// Serves until destroyed. Fixed routes: GET /status/500 (500 with a JSON body), POST /status/201,
// POST /redirect/<302|303|307> (to /moved), GET /slow (answers "late" once released, at most
// 10 s later), and an echo of every other GET, POST, PATCH, PUT and DELETE ("echo <method>
// <path>"). `routes` may add handlers first (httplib tries routes in the order they were added).
class HTTPTestServer {
 public:
  explicit HTTPTestServer(const SelfSignedCert* cert = nullptr,
                          const std::function<void(httplib::Server&)>& routes = nullptr) {
    if (cert != nullptr) {
      server_ =
          std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    EXPECT_TRUE(server_->is_valid());
    server_->set_keep_alive_timeout(1);
    if (routes) routes(*server_);
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content("echo " + req.method + " " + req.path, "text/plain");
    };
    server_->Get("/status/500", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = 500;
      res.set_content(R"({"error":"oops"})", "application/json");
    });
    server_->Post("/status/201", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = 201;
    });
    for (int code : {302, 303, 307}) {
      server_->Post(fmt::format("/redirect/{}", code),
                    [this, code](const httplib::Request& req, httplib::Response& res) {
                      Record(req);
                      res.set_redirect("/moved", code);
                    });
    }
    server_->Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::unique_lock lock(mu_);
      release_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_->Get(".*", echo);
    server_->Post(".*", echo);
    server_->Patch(".*", echo);
    server_->Put(".*", echo);
    server_->Delete(".*", echo);
    port_ = server_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is lost on a server that has not started listening yet, and httplib offers nothing
    // to wait on.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~HTTPTestServer() {
    Release();
    server_->stop();
    thread_.join();
  }
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string URL(std::string_view scheme, std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }
  std::vector<SeenRequest> TakeSeen() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  // Waits until `n` requests have been seen (not taken); false after 10 s.
  bool AwaitSeen(std::size_t n) {
    std::unique_lock lock(mu_);
    return seen_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }
  // Lets "/slow" answer.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    release_cv_.notify_all();
  }
  // Records a request of a route that the test added.
  void Record(const httplib::Request& req) {
    SeenRequest seen{req.method, req.target, req.body, {}, req.remote_port};
    for (const auto& [k, v] : req.headers) {
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
        seen.headers.emplace_back(k, v);
      }
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
    seen_cv_.notify_all();
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable release_cv_;
  std::condition_variable seen_cv_;
  bool released_ = false;
  std::vector<SeenRequest> seen_;
};

}  // namespace tavik::testing
