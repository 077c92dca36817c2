/*
 * Tests the watcher started by StartWatcherWith, which turns the creation of a configured file
 * into a signal on a SignalQueue and, when asked, deletes that file. Each test passes a factory
 * that wraps the platform DirWatcher in ObservedWatcher, whose Add sends on a separate queue, so
 * Start can block until the expected directories are watched before any file is touched.
 * ObservedWatcher's static closed_ flag, reset in SetUp, records that the watcher's Close ran.
 * Tests end the watcher thread through the fixture's stop_source and read signals from out_ with
 * five-second deadlines.
 */
#include "filewatcher/filewatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace tavik::filewatcher {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;

// Counts the directories added, so that tests start changing files only once the watch is set up.
class ObservedWatcher : public platform::DirWatcher {
 public:
  ObservedWatcher(std::unique_ptr<platform::DirWatcher> inner,
                  std::shared_ptr<base::SignalQueue> added)
      : inner_(std::move(inner)), added_(std::move(added)) {}
  // Sends after the inner Add returns, whether it succeeded or not, so a waiting test also wakes
  // for a directory that could not be watched; SetUpFailuresEndTheWatch needs that for the missing
  // directory.
  base::Status Add(const std::string& dir) override {
    auto s = inner_->Add(dir);
    added_->TrySend();
    return s;
  }
  std::variant<std::monostate, platform::FsEvent, base::Error> Next(std::stop_token st) override {
    return inner_->Next(st);
  }
  base::Status Close() override {
    closed_ = true;
    return inner_->Close();
  }
  // Static so tests can read it after the wrapper has been handed to the watcher; SetUp resets it,
  // or a value left by one test would satisfy the next test's check.
  static inline std::atomic<bool> closed_{false};

 private:
  std::unique_ptr<platform::DirWatcher> inner_;
  std::shared_ptr<base::SignalQueue> added_;
};

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watched_ = dir_.Join("watched_files");
    std::filesystem::create_directories(watched_);
    trigger_ = watched_ + "/update.txt";
    ObservedWatcher::closed_ = false;
  }

  // Waits for dirs calls to Add, each within 5 s; a missed one only records a failure, and the
  // thread is still returned so the test can stop and join it.
  std::jthread Start(std::vector<Config> configs, int dirs) {
    auto added = std::make_shared<base::SignalQueue>(10);
    auto t = StartWatcherWith(stop_.get_token(), std::move(configs), [added] {
      auto w = platform::NewDirWatcher();
      // A factory failure is passed on as it is, unwrapped.
      if (!w) return w;
      return base::Result<std::unique_ptr<platform::DirWatcher>>(
          std::make_unique<ObservedWatcher>(std::move(*w), added));
    });
    for (int i = 0; i < dirs; ++i) {
      EXPECT_TRUE(added->Receive({}, base::RealClock(), std::chrono::steady_clock::now() + 5s));
    }
    return t;
  }
  // The last field is DeleteFileOnEvent, so the trigger file is deleted when its creation signals.
  Config Trigger() { return Config{watched_, "update.txt", kCreate, out_, true}; }
  bool AwaitSignal() {
    return out_->Receive({}, base::RealClock(), std::chrono::steady_clock::now() + 5s);
  }

  TempDir dir_;
  std::string watched_;
  std::string trigger_;
  // Capacity 10: FullChannelDropsTheSignalButDeletesTheFile fills exactly these ten slots.
  std::shared_ptr<base::SignalQueue> out_ = std::make_shared<base::SignalQueue>(10);
  std::stop_source stop_;
};

TEST_F(FileWatcherTest, CreationDeletesTheFileAndSignalsEveryTime) {
  testing::LogCapture logs;
  auto t = Start({Trigger()}, 1);
  for (int round = 0; round < 2; ++round) {
    WriteFile(trigger_, "force_update");
    ASSERT_TRUE(AwaitSignal());
    // With the file gone, the next round's write is again a creation, not a write to an existing
    // file.
    EXPECT_FALSE(std::filesystem::exists(trigger_));
  }
  // One signal per creation: nothing extra was queued.
  EXPECT_EQ(out_->Size(), 0u);
  stop_.request_stop();
  t.join();
  EXPECT_TRUE(ObservedWatcher::closed_);
  EXPECT_TRUE(logs.Contains("update.txt has been created."));
  EXPECT_TRUE(logs.Contains("Sending message to channel 0x"));
  EXPECT_TRUE(logs.Contains("DONE!!!!!!"));
}

// A trigger file made before the watch was set up (while the service was down or starting) is
// removed without a signal: left in place, it would turn every later trigger into a mere write,
// and none would be seen again.
TEST_F(FileWatcherTest, TriggerFileMadeBeforeTheWatchIsRemovedAndLaterOnesCount) {
  testing::LogCapture logs;
  WriteFile(trigger_, "force_update");
  auto t = Start({Trigger()}, 1);
  // Polled, because a file found before the watch sends no signal to wait for.
  ASSERT_TRUE(testing::WaitFor([&] { return !std::filesystem::exists(trigger_); }));
  EXPECT_EQ(out_->Size(), 0u);
  EXPECT_TRUE(logs.Contains("Removed update.txt left from before the watch"));
  WriteFile(trigger_, "force_update");
  ASSERT_TRUE(AwaitSignal());
  EXPECT_EQ(out_->Size(), 0u);
}

// The directory removed under the watch (a rolled-back version's uninstallation does that): it is
// made again and watched again, whether the trigger file comes after the re-arming or came in the
// gap before it.
TEST_F(FileWatcherTest, RemovedDirectoryIsMadeAgainAndWatchedAgain) {
  testing::LogCapture logs;
  // Builds its own factory instead of calling Start, because the added queue must stay in reach to
  // see each re-arming Add.
  auto added = std::make_shared<base::SignalQueue>(10);
  auto t = StartWatcherWith(stop_.get_token(), {Trigger()}, [added] {
    auto w = platform::NewDirWatcher();
    if (!w) return w;
    return base::Result<std::unique_ptr<platform::DirWatcher>>(
        std::make_unique<ObservedWatcher>(std::move(*w), added));
  });
  auto await_add = [&] {
    return added->Receive({}, base::RealClock(), std::chrono::steady_clock::now() + 5s);
  };
  ASSERT_TRUE(await_add());
  for (int round = 0; round < 2; ++round) {
    std::filesystem::remove_all(watched_);
    // The recreated directory's Add sends on added, so waiting here puts the trigger write after
    // the watch is re-armed.
    ASSERT_TRUE(await_add());
    EXPECT_TRUE(std::filesystem::is_directory(watched_));
    WriteFile(trigger_, "force_update");
    ASSERT_TRUE(AwaitSignal()) << "round " << round;
    EXPECT_FALSE(std::filesystem::exists(trigger_));
  }
  EXPECT_TRUE(logs.Contains("Watch of " + watched_ +
                            " ended, creating the directory again and watching it"));
}

TEST_F(FileWatcherTest, OtherChangesDoNotSignal) {
  WriteFile(trigger_, "already there");  // exists before the watch starts: left alone
  Config keep = Trigger();
  keep.DeleteFileOnEvent = false;
  auto t = Start({keep}, 1);
  {
    std::ofstream(trigger_, std::ios::app) << "more";            // write
    std::filesystem::rename(trigger_, watched_ + "/moved.txt");  // rename away
    std::filesystem::remove(watched_ + "/moved.txt");            // remove
    WriteFile(watched_ + "/other.txt", "x");                     // another file
  }
  // Events arrive in order: once this creation has signalled, the earlier ones were handled.
  WriteFile(trigger_, "force_update");
  ASSERT_TRUE(AwaitSignal());
  // Size 0 after one received signal shows the write, rename, removal and other file queued
  // nothing.
  EXPECT_EQ(out_->Size(), 0u);
  EXPECT_TRUE(std::filesystem::exists(watched_ + "/other.txt"));
}

TEST_F(FileWatcherTest, FullChannelDropsTheSignalButDeletesTheFile) {
  testing::LogCapture logs;
  // All ten slots are taken, so the trigger's signal has no room.
  for (int i = 0; i < 10; ++i) out_->TrySend();
  auto second = std::make_shared<base::SignalQueue>(10);
  Config marker{watched_, "marker.txt", kCreate, second, true};
  // Two configs on one directory; Start waits for two Adds.
  auto t = Start({Trigger(), marker}, 2);
  WriteFile(trigger_, "force_update");
  WriteFile(watched_ + "/marker.txt", "x");
  // marker.txt was created after update.txt, so its signal shows the trigger event was already
  // handled.
  ASSERT_TRUE(second->Receive({}, base::RealClock(), std::chrono::steady_clock::now() + 5s));
  EXPECT_FALSE(std::filesystem::exists(trigger_));
  // Still ten: the dropped signal displaced no queued one.
  EXPECT_EQ(out_->Size(), 10u);
  EXPECT_TRUE(logs.Contains("Channel is full for file update.txt."));
}

TEST_F(FileWatcherTest, SetUpFailuresEndTheWatch) {
  testing::LogCapture logs;
  {
    // The watched directory does not exist and stop is never requested, so join returns only
    // because the watcher ends by itself.
    auto t = Start({Config{dir_.Join("missing"), "update.txt", kCreate, out_, true}}, 1);
    t.join();  // ends on its own
  }
  EXPECT_TRUE(logs.Contains("Unable to watch " + dir_.Join("missing") + ": no such file"));
  {
    // Only one Add is awaited: the valid trigger's; the empty directory is refused with an error.
    auto t = Start({Trigger(), Config{"", "x", kCreate, out_, true}}, 1);
    t.join();
  }
  EXPECT_TRUE(logs.Contains("Invalid directory : directory cannot be empty"));
  // Close ran on this failure path too.
  EXPECT_TRUE(ObservedWatcher::closed_);
}

TEST(FileWatcherMatchTest, TriggerConfigNeedsTheExactPathAndKind) {
  auto q = std::make_shared<base::SignalQueue>(1);
  std::vector<Config> configs = {{"/h/watched_files/", "update.txt", kCreate, q, true},
                                 {"/h/other", "update.txt", kCreate, q, false}};
  EXPECT_EQ(getTriggerConfig("/h/watched_files/update.txt", kCreate, configs)->DirName,
            "/h/watched_files/");
  // The kind must equal kCreate exactly: create combined with write does not match.
  EXPECT_FALSE(
      getTriggerConfig("/h/watched_files/update.txt", kCreate | platform::kFsWrite, configs));
  EXPECT_FALSE(getTriggerConfig("/h/watched_files/update.txt", platform::kFsWrite, configs));
  // A doubled slash and a longer name both fail to match.
  EXPECT_FALSE(getTriggerConfig("/h/watched_files//update.txtx", kCreate, configs));
  // The second config matches; its DeleteFileOnEvent is false.
  EXPECT_FALSE(getTriggerConfig("/h/other/update.txt", kCreate, configs)->DeleteFileOnEvent);
}

}  // namespace
}  // namespace tavik::filewatcher
