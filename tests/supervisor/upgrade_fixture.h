// A supervisor working in a temporary home with a fake clock, for the self-upgrade and log tests,
// plus a development backend on 127.0.0.1 serving installers and taking log uploads.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "devbackend/dev_backend.h"
#include "devbackend/files.h"
#include "devbackend/packages.h"
#include "secrets/secrets.h"
#include "state/internal_state.h"
#include "supervisor/self_upgrade.h"
#include "supervisor/supervisor.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"

namespace tavik::supervisor {

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::InternalState::Options options;
    options.clock = &clock_;
    state_ = std::make_shared<state::InternalState>(options);
    sup_ = std::make_unique<Supervisor>(state_, ctx_);
    sup_->Upgrade.os = "linux";
    sup_->Upgrade.arch = "amd64";
    sup_->Upgrade.docker = false;
  }

  // Starts the development backend and points downloads at it.
  void StartBackend() {
    devbackend::Options o;
    o.data_dir = backend_dir_.path();
    o.jwt_key = std::string(secrets::JwtSigningKey());
    o.agent_versions = {};
    backend_ = std::make_unique<devbackend::DevBackend>(o);
    auto st = backend_->Start();
    ASSERT_TRUE(st) << st.error().Message();
    download_env_.emplace("TAVIK_DOWNLOAD_BASE_URL", backend_->BaseURL(false) + "/download");
    api_env_.emplace("TAVIK_API_BASE_URL", backend_->BaseURL(false) + "/api/v1");
  }

  // Builds the linux installer of `version` holding `executable` on the backend; its SHA-256.
  std::string PublishInstaller(const std::string& version, const std::string& executable) {
    auto file = devbackend::InstallerPath(backend_dir_.path() / "downloads", "", "linux",
                                          sup_->Upgrader().installer(version));
    auto st = devbackend::BuildInstaller(file, version, executable);
    EXPECT_TRUE(st) << st.error().Message();
    auto sum = devbackend::Sha256File(file);
    EXPECT_TRUE(sum);
    return sum ? *sum : "";
  }

  std::string Home(const std::string& rel = "") const {
    return rel.empty() ? home_.path().string() : home_.Join(rel);
  }
  bool Exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(Home(rel).c_str(), &st) == 0;
  }
  std::string LinkTarget() const {
    std::error_code ec;
    return std::filesystem::read_symlink(Home("TavikSupervisorService"), ec).string();
  }

  // Waits (real time, 10 s at most) until `rel` under the home contains `text`.
  bool AwaitFile(const std::string& rel, const std::string& text) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testing::ReadFile(Home(rel)).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // 2023-11-14T22:13:20Z.
  base::FakeClock clock_{base::SysTime(std::chrono::seconds(1700000000))};
  testing::TempDir home_;
  testing::TestContext ctx_{
      {.home = home_.path().string(), .clock = &clock_, .real_http = true}};
  testing::TempDir backend_dir_;
  testing::LogCapture logs_;
  std::shared_ptr<state::InternalState> state_;
  std::unique_ptr<Supervisor> sup_;
  std::unique_ptr<devbackend::DevBackend> backend_;
  std::optional<testing::ScopedEnv> download_env_;
  std::optional<testing::ScopedEnv> api_env_;
};

}  // namespace tavik::supervisor
