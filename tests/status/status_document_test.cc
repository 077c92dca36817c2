// The status document's file format, its times and the one-line summary.
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status/status_document.h"
#include "status/status_test_util.h"

namespace tavik::status {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Full sets the poll, agent and upgrade parts together: a failed poll, an agent in Error with two
// crashes (exit code 1, then code -1 with SIGKILL), a crash-loop start and a rolled-back attempt
// with two failures counted for 1.6.7.
StatusDocument Full() {
  StatusDocument doc;
  doc.written_at = At("2024-05-01T10:20:30.123Z");
  doc.pid = 4242;
  doc.version = "1.6.6";
  doc.poll = PollRecord{At("2024-05-01T10:20:00.000Z"), "external_trigger", false,
                        "failed to get supervisor config: 503 Service Unavailable", 30,
                        At("2024-05-01T10:20:30.500Z")};
  AgentRecord agent;
  agent.version = "1.1.0";
  agent.state = "Error";
  agent.crashes = {{At("2024-05-01T10:19:00.001Z"), 1, 0},
                   {At("2024-05-01T10:19:10.002Z"), -1, SIGKILL}};
  agent.last_exit = agent.crashes.back();
  agent.crash_loop_since = At("2024-05-01T10:19:10.002Z");
  doc.agent = agent;
  doc.upgrade.last_attempt = UpgradeAttempt{"1.6.7", "1.6.6", At("2024-05-01T09:00:00.000Z"),
                                            std::string(kUpgradeRolledBack), "no confirmation"};
  doc.upgrade.failed_counts = {{"1.6.7", 2}};
  return doc;
}

TEST(StatusDocumentTest, RoundTripsThroughItsFile) {
  // The second document has only pid and version, so absent poll, agent and upgrade records must
  // also survive a dump and parse unchanged.
  for (const StatusDocument& doc : {Full(), StatusDocument{.pid = 1, .version = "1.0.0"}}) {
    std::string text = ToJSON(doc).dump();
    auto back = ParseStatusDocument(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, doc) << text;
  }
  // The JSON form derives members of its own: ok false becomes result "error", the crash with code
  // -1 gets signal_name "KILL" and no exit_code member.
  auto j = ToJSON(Full());
  EXPECT_EQ(j["poll"]["result"], "error");
  EXPECT_EQ(j["agent"]["crashes"][1]["signal_name"], "KILL");
  EXPECT_FALSE(j["agent"]["crashes"][1].contains("exit_code"));
  EXPECT_EQ(j["agent"]["last_exit"]["intentional"], false);
}

TEST(StatusDocumentTest, RefusesWhatIsNotADocument) {
  // Each case pairs a text with a fragment its error must contain; every error must also carry the
  // shared prefix checked below.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"format": 2})", "format 2 is newer than 1"},
      {R"({"pid": "12"})", "type must be number"},
      {R"({"written_at": "yesterday"})", "invalid time 'yesterday'"},
      {R"({"poll": {"next_due": "2024-05-01T10:20:30+02:00"}})", "invalid time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = ParseStatusDocument(c.text);
    ASSERT_FALSE(doc);
    EXPECT_THAT(doc.error().Message(), HasSubstr("invalid status document: "));
    EXPECT_THAT(doc.error().Message(), HasSubstr(c.error));
  }
}

TEST(StatusDocumentTest, TimesAreUTCWithMilliseconds) {
  EXPECT_EQ(FormatTime(base::SysTime{}), "1970-01-01T00:00:00.000Z");
  // 59.9999 is cut to .999 rather than rounded, which would carry over into the first of March.
  EXPECT_EQ(FormatTime(At("2024-02-29T23:59:59.9999Z")), "2024-02-29T23:59:59.999Z");
  EXPECT_EQ(At("2024-05-01T10:20:30Z") + 250ms, At("2024-05-01T10:20:30.25Z"));
  // Each of these fails for a different reason: a date that does not exist, a space instead of T,
  // a dot with no digits, and no Z.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-05-01 10:20:30Z", "2024-05-01T10:20:30.Z",
                          "2024-05-01T10:20:30"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

TEST(StatusDocumentTest, ExitsDescribeThemselves) {
  EXPECT_EQ((ExitInfo{{}, 0, 0}.Describe()), "exit code 0");
  EXPECT_EQ((ExitInfo{{}, 3, 0}.Describe()), "exit code 3");
  EXPECT_EQ((ExitInfo{{}, -1, SIGSEGV}.Describe()), "signal 11 (SEGV)");
  // Code -1 without a signal has nothing to describe, so it reads "unknown".
  EXPECT_EQ((ExitInfo{{}, -1, 0}.Describe()), "unknown");
}

// The service manager's one-line status can be rendered from the document alone.
TEST(StatusDocumentTest, RendersTheServiceManagersStatusLine) {
  StatusDocument doc = Full();
  // The newline in the error must come out as a space, keeping the status on one line.
  doc.poll->error = "first line\nsecond line";
  EXPECT_EQ(RenderStatusLine(doc),
            "Polled 10:20:00Z failed: first line second line, next 10:20:30Z; agent 1.1.0 Error, "
            "crash loop");

  // A running agent with a PID shows it in brackets, and with crash_loop_since cleared the "crash
  // loop" suffix is gone.
  doc.poll->ok = true;
  doc.agent->state = "Running";
  doc.agent->pid = 77;
  doc.agent->crash_loop_since.reset();
  EXPECT_EQ(RenderStatusLine(doc), "Polled 10:20:00Z ok, next 10:20:30Z; agent 1.1.0 Running (PID 77)");

  EXPECT_EQ(RenderStatusLine(StatusDocument{}), "Not polled yet");
  doc.poll->ok = false;
  // A 500-character error shows the line is capped at 200 characters.
  doc.poll->error = std::string(500, 'x');
  EXPECT_EQ(RenderStatusLine(doc).size(), 200u);
  EXPECT_THAT(RenderStatusLine(doc), Not(HasSubstr("\n")));
}

}  // namespace
}  // namespace tavik::status
