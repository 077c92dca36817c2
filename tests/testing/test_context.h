// The context a test hands to what it tests: a fresh home directory, a fake clock, the fake HTTP
// client and a process list the test may replace (the host's by default), each owned here unless
// the test brings its own.
#pragma once

#include <stop_token>
#include <string>
#include <utility>

#include "base/clock.h"
#include "platform/processes.h"
#include "runtime/context.h"
#include "settings/home_layout.h"
#include "testing/fake_http_client.h"
#include "testing/temp_dir.h"
#include "transfer/curl_http_client.h"

namespace tavik::testing {

class TestContext {
 public:
  // What the test brings instead of this object's own; null, empty or false: the own one.
  struct Options {
    std::string home;                       // the home directory (a fresh TempDir)
    base::Clock* clock = nullptr;           // the clock (Clock(), a FakeClock)
    transfer::HTTPClient* http = nullptr;   // the HTTP client (HTTP(), a FakeHTTPClient)
    bool real_clock = false;                // base::RealClock() in place of `clock`
    bool real_http = false;                 // the process's libcurl client in place of `http`
    runtime::ProcessLister list_processes;  // the process list (the host's)
  };

  TestContext() : TestContext(Options{}) {}
  explicit TestContext(Options options)
      : context_{
            .home =
                settings::HomeLayout(options.home.empty() ? home_.path().string() : options.home),
            .clock = options.real_clock         ? base::RealClock()
                     : options.clock != nullptr ? *options.clock
                                                : clock_,
            .http = options.real_http         ? transfer::DefaultHTTPClient()
                    : options.http != nullptr ? *options.http
                                              : http_,
            .list_processes = [this](std::stop_token stop) { return list_processes(stop); },
        } {
    if (options.list_processes) list_processes = std::move(options.list_processes);
  }
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  // What the context's process list answers: the host's processes unless the test replaces it.
  runtime::ProcessLister list_processes = [](std::stop_token stop) {
    return platform::GetAllProcesses(stop);
  };

  [[nodiscard]] const runtime::Context& Get() const { return context_; }
  operator const runtime::Context&() const { return context_; }  // NOLINT: passed as the context

  [[nodiscard]] const settings::HomeLayout& Home() const { return context_.home; }
  [[nodiscard]] std::string HomeRoot() const { return context_.home.Root(); }
  // The own fakes (used only when the test brought none).
  [[nodiscard]] base::FakeClock& Clock() { return clock_; }
  [[nodiscard]] FakeHTTPClient& HTTP() { return http_; }

 private:
  TempDir home_;
  base::FakeClock clock_;
  FakeHTTPClient http_;
  runtime::Context context_;
};

}  // namespace tavik::testing
