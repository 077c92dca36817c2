// The status document's writer, and the incident records.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status/incidents.h"
#include "status/recorder.h"
#include "testing/temp_dir.h"

namespace tavik::status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tavik::testing::ReadFile;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;

// Each test gets a fresh temporary directory with status.json inside it and a fake clock held at
// one instant, so written_at and poll times compare exactly.
class RecorderTest : public ::testing::Test {
 protected:
  // Parses whatever text is at path_ and returns nullopt when it does not parse, so a missing or
  // torn document fails the callers' ASSERT_TRUE.
  std::optional<StatusDocument> OnDisk() {
    auto doc = ParseStatusDocument(ReadFile(path_));
    if (!doc) return std::nullopt;
    return *doc;
  }

  TempDir dir_;
  std::string path_ = dir_.Join("status.json");
  base::FakeClock clock_{base::SysTime(std::chrono::seconds(1'714'558'800))};
};

TEST_F(RecorderTest, WritesWhenFlushedAndNeverAfterClose) {
  StatusRecorder rec(path_, clock_, 1234, "1.6.6");
  rec.RecordPoll(PollRecord{clock_.Now(), "starting", true, "", 300, clock_.Now() + 300s});
  // RecordPoll only changes the recorder's memory; the file first appears on Flush.
  EXPECT_FALSE(fs::exists(path_));  // recording alone writes nothing

  ASSERT_TRUE(rec.Flush());
  auto doc = OnDisk();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->pid, 1234);
  EXPECT_EQ(doc->version, "1.6.6");
  EXPECT_EQ(doc->written_at, clock_.Now());
  ASSERT_TRUE(doc->poll);
  EXPECT_EQ(doc->poll->reason, "starting");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The document is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Writers on several threads leave one whole document, never a torn one.
  std::vector<std::jthread> writers;
  // Four threads record an agent and flush 20 times each at the same time; the file must still
  // parse and hold the agent the recorder holds at the end.
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&rec, i] {
      for (int n = 0; n < 20; ++n) {
        rec.RecordAgent(AgentRecord{.version = "1.0.0", .state = "Running", .pid = i * 100 + n});
        (void)rec.Flush();
      }
    });
  }
  // Clearing the vector joins every jthread, so all flushes are done before the file is read.
  writers.clear();
  doc = OnDisk();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->agent, rec.Snapshot().agent);

  // After Close, Record calls and Flush leave the file unchanged while Flush still returns true:
  // the agent written before stays, and the upgrade attempt never reaches disk.
  rec.Close();
  rec.RecordAgent(std::nullopt);
  rec.RecordUpgradeAttempt(UpgradeAttempt{.version = "1.6.7", .outcome = "in_progress"});
  EXPECT_TRUE(rec.Flush());
  EXPECT_TRUE(OnDisk()->agent.has_value());
  EXPECT_FALSE(OnDisk()->upgrade.last_attempt.has_value());
}

TEST_F(RecorderTest, UpgradeAttemptsAreWrittenAtOnce) {
  StatusRecorder rec(path_, clock_, 1, "1.6.6");
  // Unlike other records, RecordUpgradeAttempt writes the file itself; no Flush is called before
  // the file is read.
  rec.RecordUpgradeAttempt(UpgradeAttempt{"1.6.7", "1.6.6", clock_.Now(),
                                          std::string(kUpgradeInProgress), ""});
  ASSERT_TRUE(OnDisk());
  EXPECT_EQ(OnDisk()->upgrade.last_attempt->outcome, "in_progress");
}

// What the previous service left: only its last upgrade attempt is kept, and an attempt at this
// very version that was in progress has taken over.
TEST_F(RecorderTest, AdoptsThePreviousUpgradeAttempt) {
  // Each case is the previous file's text and the outcome the adopted attempt must have, or
  // nullopt when no attempt may be kept.
  struct Case {
    std::string file;
    std::optional<std::string> outcome;
  } cases[] = {
      {R"({"pid": 9, "poll": {"reason": "interval"}, "upgrade": {"last_attempt":
          {"version": "1.6.6", "from_version": "1.6.5", "outcome": "in_progress"}}})",
       "confirmed"},
      {R"({"upgrade": {"last_attempt": {"version": "1.6.9", "outcome": "in_progress"}}})",
       "in_progress"},
      {R"({"upgrade": {"last_attempt": {"version": "1.6.6", "outcome": "rolled_back"}}})",
       "rolled_back"},
      {R"({"upgrade": {}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(path_, c.file);
    StatusRecorder rec(path_, clock_, 1, "1.6.6");
    // Adopting keeps only the upgrade attempt, so the first case's poll is dropped; an in_progress
    // attempt at this recorder's 1.6.6 becomes confirmed, while one at 1.6.9 stays in_progress,
    // and a rolled_back outcome stays unchanged.
    rec.AdoptPrevious();
    StatusDocument doc = rec.Snapshot();
    EXPECT_FALSE(doc.poll);
    ASSERT_EQ(doc.upgrade.last_attempt.has_value(), c.outcome.has_value());
    if (c.outcome) {
      EXPECT_EQ(doc.upgrade.last_attempt->outcome, *c.outcome);
    }
    EXPECT_EQ(ReadFile(path_), c.file);  // adopting writes nothing
  }
}

TEST(IncidentsTest, KeepsTheNewestTenWithNamesButNoValues) {
  TempDir dir;
  std::string folder = dir.Join("apps/agent/incidents");
  EXPECT_FALSE(LatestIncident(folder));
  base::SysTime t0(std::chrono::seconds(1'714'558'800));
  for (int i = 0; i < 12; ++i) {
    Incident incident;
    // Twelve incidents over six seconds, two per second, so file names must stay distinct within
    // one second.
    incident.time = t0 + std::chrono::seconds(i / 2);  // two incidents share each time
    incident.agent_version = "1." + std::to_string(i) + ".0";
    incident.supervisor_version = "1.6.6";
    incident.crash_window_seconds = 60;
    // Crashes are {time, exit code, signal}, as the checks on crashes[0].exit_code and
    // crashes[1].signal below show.
    incident.crashes = {{incident.time - 1s, 1, 0}, {incident.time, -1, 9}};
    // Only variable names are passed; the file must store them under environment_names and contain
    // no '=' at all.
    incident.environment = {"AGENT_ID", "AGENT_SECRET_KEY", "PATH"};
    auto path = WriteIncident(folder, incident);
    ASSERT_TRUE(path) << path.error().Message();
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Twelve were written and only kIncidentsKept files remain, so the oldest are removed.
  EXPECT_EQ(names.size(), kIncidentsKept);

  auto latest = LatestIncident(folder);
  ASSERT_TRUE(latest);
  // The newest is the last one written (i = 11), although it shares its second with i = 10, so a
  // tie in time goes to the later write.
  EXPECT_EQ(latest->agent_version, "1.11.0");
  EXPECT_THAT(latest->environment, ElementsAre("AGENT_ID", "AGENT_SECRET_KEY", "PATH"));
  ASSERT_EQ(latest->crashes.size(), 2u);
  EXPECT_EQ(latest->crashes[1].signal, 9);
  EXPECT_EQ(latest->crashes[0].exit_code, 1);
  std::string text = ReadFile(latest->file);
  EXPECT_THAT(text, HasSubstr("\"environment_names\""));
  EXPECT_THAT(text, Not(HasSubstr("=")));
  // The file of the first incident, written at t0, is among those removed.
  EXPECT_FALSE(fs::exists(fs::path(folder) / "crash-loop-20240501T102000.000Z-000.json"));
}

}  // namespace
}  // namespace tavik::status
