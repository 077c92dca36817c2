/*
 * Exercises InternalState, the persisted record of supervisor ID, environment, credentials,
 * applications and skipped versions, against a FakeClock and a temporary directory. The tests
 * cover JSON encoding and its member rules, LoadFromDisk on missing, unreadable and broken files,
 * and Persist with its backup copy and 0600 mode. They also cover Reload and Update onto live
 * objects, skip expiry and the application map. Log lines are captured so that both their text and
 * their order can be asserted. The fixture's application kinds know only agent and chromium, which
 * is how an unknown type such as browser is made to fail.
 */
#include "state/internal_state.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_app.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "utils/masking.h"

namespace tavik::state {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tavik::testing::FakeApp;
using tavik::testing::ReadFile;
using tavik::testing::TempDir;
using tavik::testing::WriteFile;

// 2023-11-14T22:13:20.5Z
const base::SysTime kStart{std::chrono::milliseconds(1'700'000'000'500)};

// Each test gets its own directory, a clock fixed at kStart and a log capture; agent and chromium
// are the only known app kinds.
class InternalStateTest : public ::testing::Test {
 protected:
  InternalStateTest() : clock_(kStart) {
    kinds_ = tavik::testing::FakeAppKinds("agent");
    kinds_.merge(tavik::testing::FakeAppKinds("chromium"));
  }

  InternalState::Options Opts() { return {&clock_, kinds_}; }
  // Fresh states share the fixture's clock, so advancing clock_ moves every state's time.
  std::shared_ptr<InternalState> Fresh() { return std::make_shared<InternalState>(Opts()); }
  std::string Path() const { return dir_.Join("db.local"); }
  std::string Backup() const { return dir_.Join("db.local.back"); }

  // The content a state decoded from `text` would be written as.
  std::string Normalized(const std::string& text) {
    auto st = Fresh();
    EXPECT_TRUE(st->UnmarshalJSON(text));
    return st->MarshalJSON().value();
  }

  // A FakeApp with only its name and version set; tests set its other fields directly.
  static std::shared_ptr<FakeApp> Fake(const std::string& name, const std::string& version) {
    auto app = std::make_shared<FakeApp>(name);
    app->version = version;
    return app;
  }

  TempDir dir_;
  base::FakeClock clock_;
  apps::AppKinds kinds_;
  tavik::testing::LogCapture logs_;
};

// Produces the text a skip moment is stored as: RFC 3339 with the local machine's UTC offset, so
// the expectations follow the time zone the test runs in.
std::string SkippedText(base::SysTime t) {
  StoredTime st = StoredTime::FromSysTime(t);
  return FormatRFC3339(st, LocalUTCOffset(st));
}

TEST_F(InternalStateTest, FreshStateTakesEnvironmentFromTAVIK_ENV) {
  ::setenv("TAVIK_ENV", " DE V\r\n", 1);
  InternalState st(Opts());
  ::unsetenv("TAVIK_ENV");
  // All whitespace is removed from TAVIK_ENV, both around the value and inside it, including the
  // CR LF. The variable is taken when the state is constructed, so unsetting it afterwards leaves
  // st at DEV, while a state built after the unset gets an empty text.
  EXPECT_EQ(st.Env(), "DEV");
  EXPECT_TRUE(st.PersistRequired());
  EXPECT_EQ(st.SupervisorID(), "");
  EXPECT_TRUE(st.GetApps().empty());
  EXPECT_EQ(InternalState(Opts()).Env(), "");
}

TEST_F(InternalStateTest, MarshalWritesEveryMemberInOrder) {
  auto st = Fresh();
  st->SetSupervisorID("42");
  st->SetMacAddress("aa:bb:cc:dd:ee:ff");
  st->SetEnv("DEV");
  st->SetDeploymentKey("dk-123456");
  st->AddApp(Fake("chromium", "120.0"));
  st->AddApp(Fake("agent", "1.2.3"));
  st->SkipVersion("2.0.0");
  // Members appear in a fixed order, and apps are sorted by name although chromium was added
  // first. last_write is kStart in whole seconds (1'700'000'000'500 ms gives 1700000000), and
  // version is the build's Version.
  EXPECT_EQ(st->MarshalJSON().value(),
            R"({"supervisor_id":"42","mac_address":"aa:bb:cc:dd:ee:ff","env":"DEV","apps":{)"
            R"("agent":{"name":"agent","version":"1.2.3","last_update_ts":0,"secret_key":""},)"
            R"("chromium":{"name":"chromium","version":"120.0","last_update_ts":0,"secret_key":""}},)"
            R"("last_write":1700000000,"version":")" +
                std::string(Version) + R"(","deployment_key":"dk-123456","skipped_versions":{"2.0.0":")" +
                SkippedText(kStart) + R"("}})");
}

TEST_F(InternalStateTest, MarshalOmitsEmptyOptionalMembers) {
  auto st = Fresh();
  st->SetEnv("");
  // supervisor_id and env are written even when empty, while mac_address, deployment_key and
  // skipped_versions are left out.
  EXPECT_EQ(st->MarshalJSON().value(), R"({"supervisor_id":"","env":"","apps":{},"last_write":1700000000,"version":")" +
                                           std::string(Version) + R"("})");
}

TEST_F(InternalStateTest, RoundTripKeepsEverything) {
  auto st = Fresh();
  st->SetSupervisorID("42");
  st->SetMacAddress("aa:bb");
  st->SetEnv("PROD");
  st->SetDeploymentKey("dk");
  auto agent = Fake("agent", "1.2.3");
  agent->env_vars = {{"TAVIK_PRIVATE_IPV4", "10.0.0.1"}};
  st->AddApp(agent);
  st->SkipVersion("2.0.0");
  // The 123456789 ns step gives the second skip a sub-second part, so text equality shows that the
  // moment's fraction survives decoding.
  clock_.Advance(std::chrono::nanoseconds(123'456'789));
  st->SkipVersion("2.0.1");
  std::string text = st->MarshalJSON().value();

  auto back = Fresh();
  ASSERT_TRUE(back->UnmarshalJSON(text));
  EXPECT_EQ(back->MarshalJSON().value(), text);
  EXPECT_EQ(back->InstalledApps(), (std::map<std::string, std::string>{{"agent", "1.2.3"}}));
}

TEST_F(InternalStateTest, UnmarshalAppliesTheFileRules) {
  auto st = Fresh();
  st->SetSupervisorID("old");
  st->SetEnv("DEV");
  st->SetDeploymentKey("old-key");
  st->SkipVersion("1.0.0");
  auto agent = Fake("agent", "1.0.0");
  st->AddApp(agent);
  std::string skipped_before = st->MarshalJSON().value();

  // Missing texts become empty, unknown members are ignored, "last_write" and "version" are not
  // applied, null "skipped_versions" and null "apps" keep what is in memory.
  ASSERT_TRUE(st->UnmarshalJSON(
      R"({"supervisor_id":"42","future_member":{"x":[1]},"last_write":5,"version":"0.0.1",)"
      R"("skipped_versions":null,"apps":null})"));
  // The same agent object remains, because null apps left the in-memory map alone instead of
  // replacing it.
  EXPECT_EQ(st->SupervisorID(), "42");
  EXPECT_EQ(st->Env(), "");
  EXPECT_EQ(st->DeploymentKey(), "");
  EXPECT_EQ(st->MacAddress(), "");
  EXPECT_EQ(st->GetAppByName("agent"), agent);
  EXPECT_TRUE(st->IsSkippedVersion("1.0.0"));
  // The written version is still the build's Version, not the file's 0.0.1.
  EXPECT_THAT(st->MarshalJSON().value(), HasSubstr(R"("version":")" + std::string(Version) + "\""));

  // An empty object clears the skipped versions; null members read as empty texts.
  ASSERT_TRUE(st->UnmarshalJSON(R"({"supervisor_id":null,"skipped_versions":{}})"));
  // null is read as an empty text, while an empty object, unlike null, empties the skipped
  // versions.
  EXPECT_EQ(st->SupervisorID(), "");
  EXPECT_FALSE(st->IsSkippedVersion("1.0.0"));
}

TEST_F(InternalStateTest, UnmarshalOfBadContentFailsAndLeavesStateUntouched) {
  // 18446744073709551615 exceeds int64 and 1.5 is not a whole number, so both are refused for
  // last_write; a skip moment must be a time string, and "yesterday" fails when parsed as a time.
  struct Case {
    const char* text;
    const char* error;  // prefix
  } cases[] = {
      {"", "parse error"},
      {R"({"supervisor_id":"42","env":"DE)", "parse error"},
      {"not json", "parse error"},
      {"null", "json: cannot unmarshal null into the state record"},
      {"[]", "json: cannot unmarshal array into the state record"},
      {R"({"supervisor_id":42})", R"(json: cannot unmarshal number into member "supervisor_id" of type string)"},
      {R"({"env":true})", R"(json: cannot unmarshal boolean into member "env" of type string)"},
      {R"({"mac_address":[]})", R"(json: cannot unmarshal array into member "mac_address")"},
      {R"({"deployment_key":{}})", R"(json: cannot unmarshal object into member "deployment_key")"},
      {R"({"version":1})", R"(json: cannot unmarshal number into member "version")"},
      {R"({"last_write":"1"})", R"(json: cannot unmarshal string into member "last_write" of type int64)"},
      {R"({"last_write":1.5})", R"(json: cannot unmarshal number into member "last_write")"},
      {R"({"last_write":18446744073709551615})", R"(json: cannot unmarshal number into member "last_write")"},
      {R"({"apps":[]})", R"(json: cannot unmarshal array into member "apps" of type object)"},
      {R"({"skipped_versions":"1.0.0"})", R"(json: cannot unmarshal string into member "skipped_versions")"},
      {R"({"skipped_versions":{"1.0.0":5}})", R"(json: cannot unmarshal number into member "skipped_versions" of type time)"},
      {R"({"skipped_versions":{"1.0.0":"yesterday"}})", R"(parsing time "yesterday")"},
  };
  // Each case starts from a changed state; the encoding is identical before and after, which shows
  // that a failed decode applies nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = Fresh();
    st->SetSupervisorID("keep");
    st->SetEnv("DEV");
    st->SkipVersion("1.0.0");
    std::string before = st->MarshalJSON().value();
    auto r = st->UnmarshalJSON(c.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(c.error));
    EXPECT_EQ(st->MarshalJSON().value(), before);
  }
}

TEST_F(InternalStateTest, LoadFromDiskWithoutFileGivesFreshState) {
  // With no file and no existing state the load succeeds with a new state, and no read is logged.
  auto loaded = LoadFromDisk(nullptr, Path(), Opts());
  ASSERT_TRUE(loaded.status);
  ASSERT_NE(loaded.state, nullptr);
  EXPECT_TRUE(loaded.state->PersistRequired());
  EXPECT_EQ(loaded.state->SupervisorID(), "");
  EXPECT_THAT(logs_.TakeText(), Not(HasSubstr("Read state data")));
}

TEST_F(InternalStateTest, LoadFromDiskReadsFileAndLogsItMasked) {
  std::string text =
      R"({"supervisor_id":"42","env":"DEV","apps":{"agent":{"version":"1.2.3","secret_key":"secretsecret"}},)"
      R"("deployment_key":"deploy-key-12345"})";
  WriteFile(Path(), text);
  auto loaded = LoadFromDisk(nullptr, Path(), Opts());
  ASSERT_TRUE(loaded.status) << loaded.status.error().Message();
  EXPECT_EQ(loaded.state->SupervisorID(), "42");
  EXPECT_EQ(loaded.state->DeploymentKey(), "deploy-key-12345");
  EXPECT_EQ(loaded.state->InstalledApps(), (std::map<std::string, std::string>{{"agent", "1.2.3"}}));
  EXPECT_TRUE(loaded.state->PersistRequired());  // the flag is not stored
  std::string logged = logs_.TakeText();
  // The whole file is logged only after MaskSensitive, so neither the deployment key nor the app's
  // secret key appears in the log.
  EXPECT_THAT(logged, HasSubstr("Internal State: Read state data from disk '" + Path() + "': " +
                                utils::MaskSensitive(text)));
  EXPECT_THAT(logged, Not(HasSubstr("deploy-key-12345")));
  EXPECT_THAT(logged, Not(HasSubstr("secretsecret")));
}

TEST_F(InternalStateTest, LoadFromDiskReportsUnreadableFile) {
  // A directory at the state path can be opened, but reading it fails with "is a directory".
  fs::create_directory(Path());  // opens, but cannot be read
  auto existing = Fresh();
  existing->SetSupervisorID("42");
  auto loaded = LoadFromDisk(existing, Path());
  ASSERT_FALSE(loaded.status);
  EXPECT_EQ(loaded.status.error().Message(), "error while reading state db file: error while reading file " +
                                                 Path() + ": read " + Path() + ": is a directory");
  // On failure, the state passed in is handed back unchanged rather than replaced by a fresh one.
  EXPECT_EQ(loaded.state, existing);
  EXPECT_EQ(existing->SupervisorID(), "42");
}

// Whatever is wrong with the file, the load reports it with the masked content, the caller goes
// on with the state it got, and the next save keeps the broken file as the backup.
TEST_F(InternalStateTest, BrokenFileBecomesTheBackupOfTheNextSave) {
  // The cause must not quote the deployment key even when the parser stops inside it. Each case
  // removes the backup first, so the content compared at the end comes from that case alone.
  struct Case {
    std::string text;
    std::string cause;  // prefix of the cause
  } cases[] = {
      {"", "parse error"},
      {R"({"supervisor_id":"42","deployment_key":"abcdefghij","env":"DE)", "parse error"},
      // Cut inside the key itself.
      {R"({"supervisor_id":"42","deployment_key":"abcdefghij)", "parse error"},
      {"\x01\xff not json at all", "parse error"},
      // The parser stops inside the key: its error must not quote the key either.
      {"{\"deployment_key\":\"abcdefghij\n\"}", "parse error at line 2, column 0: syntax error while parsing value - invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {R"({"deployment_key":"abcdefghij","supervisor_id":42})", "json: cannot unmarshal number"},
      {"null", "json: cannot unmarshal null"},
      {R"({"supervisor_id":"42","apps":{"browser":{"version":"1"}}})", "unknown app type: browser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove(Backup());
    WriteFile(Path(), c.text);
    auto loaded = LoadFromDisk(nullptr, Path(), Opts());
    ASSERT_FALSE(loaded.status);
    EXPECT_THAT(loaded.status.error().Message(),
                StartsWith("error while unmarshalling data '" + utils::MaskSensitive(c.text) +
                           "' from disk. Error: " + c.cause));
    EXPECT_THAT(loaded.status.error().Message(), Not(HasSubstr("abcdefghij")));
    ASSERT_NE(loaded.state, nullptr);
    // Even after a failed load, the caller receives a state that needs a save.
    EXPECT_TRUE(loaded.state->PersistRequired());

    ASSERT_TRUE(loaded.state->Persist(Path(), Backup()));
    // Persist copies the broken bytes verbatim to the backup before writing, and the new file then
    // loads without error.
    EXPECT_EQ(ReadFile(Backup()), c.text);
    auto again = LoadFromDisk(nullptr, Path(), Opts());
    EXPECT_TRUE(again.status);
  }
}

TEST_F(InternalStateTest, PersistWithoutChangeTouchesNothing) {
  auto st = Fresh();
  // With the flag cleared, Persist returns success without creating either file.
  st->SetPersistRequired(false);
  ASSERT_TRUE(st->Persist(Path(), Backup()));
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_FALSE(fs::exists(Backup()));
  EXPECT_THAT(logs_.TakeText(), HasSubstr("Internal State: No need to save state."));
}

TEST_F(InternalStateTest, PersistCreatesFileThenOverwritesWithBackup) {
  auto st = Fresh();
  st->SetSupervisorID("1");
  ASSERT_TRUE(st->Persist(Path(), Backup()));
  EXPECT_FALSE(st->PersistRequired());
  std::string first = ReadFile(Path());
  EXPECT_EQ(first, st->MarshalJSON().value());
  // The file is one line: the encoding with no trailing newline.
  EXPECT_EQ(first.find('\n'), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(::stat(Path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The first save finds no file, so nothing is backed up and exactly three log lines result.
  EXPECT_FALSE(fs::exists(Backup()));
  auto lines = logs_.Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("Saving state to disk because applications changed."));
  EXPECT_THAT(lines[1], HasSubstr("Couldn't find file " + Path() + ", will create it."));
  EXPECT_THAT(lines[2], HasSubstr("Created and saved state data to disk."));

  st->SetSupervisorID("2");
  // Setters do not mark the state changed, so the flag is raised by hand before the second save.
  st->SetPersistRequired(true);
  ASSERT_TRUE(st->Persist(Path(), Backup()));
  // The second save copies the earlier content to the backup, with the same 0600 mode, before
  // overwriting the file.
  EXPECT_EQ(ReadFile(Backup()), first);
  EXPECT_THAT(ReadFile(Path()), HasSubstr(R"("supervisor_id":"2")"));
  ASSERT_EQ(::stat(Backup().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  lines = logs_.Take();
  // Five lines: the save's opening line, which is not checked, then backup found, backup done,
  // write and success.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[1], HasSubstr("Found file to save state data to, backing up before overwriting it."));
  EXPECT_THAT(lines[2], HasSubstr("Back up successful."));
  EXPECT_THAT(lines[3], HasSubstr("Writing new state data to " + Path()));
  EXPECT_THAT(lines[4], HasSubstr("State data saved successfully."));
}

TEST_F(InternalStateTest, FailedSavesReportAndClearTheFlag) {
  auto st = Fresh();
  std::string missing = dir_.Join("missing/db.local");
  auto r = st->Persist(missing, Backup());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              StartsWith("error while creating file " + missing + ": error creating temp file in "));
  // The flag is cleared even though the save failed.
  EXPECT_FALSE(st->PersistRequired());

  // A state "file" that is a non-empty directory: the backup fails (logged), then the overwrite.
  WriteFile(dir_.Join("db.local/inner"), "x");
  // A directory holding a file now sits at the state path: copying it to the backup fails and is
  // only logged, and then renaming the new content over the non-empty directory fails.
  st->SetPersistRequired(true);
  logs_.Take();
  r = st->Persist(Path(), Backup());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("error while overwriting file " + Path() + ": error renaming "));
  EXPECT_FALSE(st->PersistRequired());
  EXPECT_THAT(logs_.TakeText(),
              HasSubstr("Failed to create backup (non-fatal, continuing with save): could not copy "
                        "content of " + Path() + " to " + Backup()));
  // The directory's content is left as it was.
  EXPECT_EQ(ReadFile(dir_.Join("db.local/inner")), "x");
}

TEST_F(InternalStateTest, FailedBackupIsLoggedAndTheSaveGoesOn) {
  WriteFile(Path(), "{}");
  auto st = Fresh();
  // The backup's parent path is the regular file just written, so creating the backup fails with
  // "not a directory", while the save itself still succeeds.
  std::string bad_backup = dir_.Join("db.local/back");  // parent is a regular file
  ASSERT_TRUE(st->Persist(Path(), bad_backup));
  EXPECT_EQ(ReadFile(Path()), st->MarshalJSON().value());
  EXPECT_THAT(logs_.TakeText(), HasSubstr("Internal State: Failed to create backup (non-fatal, continuing with save): could not create " +
                                          bad_backup + ": open " + bad_backup + ": not a directory"));
}

// Reload decodes onto the live state: the application objects (with their live fields) survive,
// applications missing from the file stay, and a missing file changes nothing.
TEST_F(InternalStateTest, ReloadKeepsLiveObjects) {
  auto st = Fresh();
  auto agent = Fake("agent", "1.0.0");
  agent->starts = 2;
  agent->secret_key = "live-secret";
  auto chromium = Fake("chromium", "120");
  st->AddApp(agent);
  st->AddApp(chromium);

  // With no file at Path, Reload succeeds and keeps both apps.
  ASSERT_TRUE(st->Reload(Path()));
  EXPECT_EQ(st->GetApps().size(), 2u);

  WriteFile(Path(), R"({"supervisor_id":"7","env":"DEV","apps":{"agent":{"version":"2.0.0"}}})");
  // The flag is lowered here to show that Reload does not raise it.
  st->SetPersistRequired(false);
  ASSERT_TRUE(st->Reload(Path()));
  EXPECT_EQ(st->SupervisorID(), "7");
  EXPECT_EQ(st->GetAppByName("agent"), agent);
  // Values from the file are written onto the existing agent object, while fields the file omits,
  // the secret key and starts, keep their live values.
  EXPECT_EQ(agent->version, "2.0.0");
  EXPECT_EQ(agent->secret_key, "live-secret");
  EXPECT_EQ(agent->starts, 2);
  // chromium is absent from the file, yet it stays in the map.
  EXPECT_EQ(st->GetAppByName("chromium"), chromium);
  EXPECT_FALSE(st->PersistRequired());
  EXPECT_THAT(logs_.TakeText(), HasSubstr("Internal State: Reloading internal state from disk."));

  WriteFile(Path(), R"({"supervisor_id":"8","apps":{"agent":{"version":5}}})");
  auto r = st->Reload(Path());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              StartsWith("could not load internal state from disk: error while unmarshalling data '"));
  EXPECT_THAT(r.error().Message(), HasSubstr("Error: error unmarshalling app data for key agent: "));
  // A version of the wrong type fails the reload, and the agent keeps the version from the
  // previous reload.
  EXPECT_EQ(agent->version, "2.0.0");
}

TEST_F(InternalStateTest, SkippedVersionLastsTwentyFourHoursBoundaryIncluded) {
  auto st = Fresh();
  st->SetPersistRequired(false);
  EXPECT_FALSE(st->IsSkippedVersion("2.0.0"));
  st->SkipVersion("2.0.0");
  EXPECT_TRUE(st->PersistRequired());
  st->SetPersistRequired(false);

  // 3h2m5.25s after the skip it is still active; the clock then moves on to exactly 24 hours,
  // which still counts as skipped.
  clock_.Advance(std::chrono::hours(3) + std::chrono::minutes(2) + std::chrono::milliseconds(5250));
  EXPECT_TRUE(st->IsSkippedVersion("2.0.0"));
  clock_.Advance(std::chrono::hours(24) - (std::chrono::hours(3) + std::chrono::minutes(2) +
                                           std::chrono::milliseconds(5250)));
  EXPECT_TRUE(st->IsSkippedVersion("2.0.0"));
  // A check that finds the skip active leaves the flag alone.
  EXPECT_FALSE(st->PersistRequired());
  clock_.Advance(std::chrono::seconds(1));
  // One second past 24 hours the entry is removed, which raises the flag; the next check finds no
  // entry.
  EXPECT_FALSE(st->IsSkippedVersion("2.0.0"));
  EXPECT_TRUE(st->PersistRequired());
  EXPECT_FALSE(st->IsSkippedVersion("2.0.0"));

  auto lines = logs_.Take();
  // Six lines, one for each IsSkippedVersion or SkipVersion call, with durations shown as hours,
  // minutes and fractional seconds.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], HasSubstr("Internal State: Version '2.0.0' is not skipped"));
  EXPECT_THAT(lines[1], HasSubstr("Internal State: Skipping version '2.0.0'"));
  EXPECT_THAT(lines[2], HasSubstr("Version '2.0.0' is skipped (skipped 3h2m5.25s ago)"));
  EXPECT_THAT(lines[3], HasSubstr("Version '2.0.0' is skipped (skipped 24h0m0s ago)"));
  EXPECT_THAT(lines[4], HasSubstr("Version '2.0.0' was skipped 24h0m1s ago, auto-clearing (expired)"));
  EXPECT_THAT(lines[5], HasSubstr("Version '2.0.0' is not skipped"));
}

// Moments read back from a file follow the wall clock, whatever offset they were written with.
TEST_F(InternalStateTest, SkippedVersionsFromFileUseTheirMoment) {
  auto st = Fresh();
  // kStart is 2023-11-14T22:13:20.5Z.
  ASSERT_TRUE(st->UnmarshalJSON(R"({"skipped_versions":{"a":"2023-11-14T00:13:20.5+02:00",)"
                                R"("b":"2023-11-13T22:13:20.4Z","c":"2023-11-15T22:13:20Z","d":null}})"));
  st->SetPersistRequired(false);
  // The +02:00 offset of a names the same instant as 24 hours before kStart, so a sits exactly on
  // the boundary.
  EXPECT_TRUE(st->IsSkippedVersion("a"));   // exactly 24 hours
  EXPECT_FALSE(st->IsSkippedVersion("b"));  // 24h0.1s
  // c lies 23h59m59.5s after kStart; a future moment counts as skipped and is logged with a
  // negative age.
  EXPECT_TRUE(st->IsSkippedVersion("c"));   // in the future
  EXPECT_FALSE(st->IsSkippedVersion("d"));  // the zero time
  // An expired entry cleared during these checks raised the flag.
  EXPECT_TRUE(st->PersistRequired());
  std::string logged = logs_.TakeText();
  EXPECT_THAT(logged, HasSubstr("Version 'b' was skipped 24h0m0.1s ago, auto-clearing (expired)"));
  EXPECT_THAT(logged, HasSubstr("Version 'c' is skipped (skipped -23h59m59.5s ago)"));
}

// The service saves the state it loaded at the start of its cycle while a command-line run saved
// credentials in between: what the command saved survives the service's save, and the service's
// own changes survive too.
TEST_F(InternalStateTest, ASaveKeepsWhatAnotherWriterSavedSince) {
  // Two states load the same file; the command saves credentials first, and then the service saves
  // its own change. Afterwards the file and the service's objects must hold both, and the
  // service's agent version must match the case: its own 1.1.0, or the command's unknown when only
  // the command made an agent.
  struct Case {
    std::string name;
    std::string before;                       // the file both writers start from
    std::function<void(InternalState&)> own;  // the service's change during its cycle
    std::string want_agent_version;           // of the service's agent object after the save
  };
  const Case cases[] = {
      {"agent known to both",
       R"({"supervisor_id":"5","env":"","apps":{"agent":{"version":"1.0.0","secret_key":""}}})",
       [](InternalState& st) {
         std::dynamic_pointer_cast<FakeApp>(st.GetAppByName("agent"))->version = "1.1.0";
       },
       "1.1.0"},
      {"agent made by the command",
       R"({"supervisor_id":"5","env":"","apps":{}})",
       [](InternalState& st) { st.SetSupervisorID("6"); }, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path(), c.before);
    auto service = LoadFromDisk(nullptr, Path(), Opts()).state;

    // The command line: load, set the credentials, save.
    auto command = LoadFromDisk(nullptr, Path(), Opts()).state;
    command->SetDeploymentKey("D-key-12345");
    command->SetEnv("DEV");
    auto agent = std::dynamic_pointer_cast<FakeApp>(command->GetAppByName("agent"));
    if (agent == nullptr) {
      agent = Fake("agent", "unknown");
      command->AddApp(agent);
    }
    agent->secret_key = "set-by-command";
    command->SetPersistRequired(true);
    // The command raises the flag by hand, because neither the setters nor AddApp do.
    ASSERT_TRUE(command->Persist(Path(), Backup()));

    c.own(*service);
    service->SetPersistRequired(true);
    ASSERT_TRUE(service->Persist(Path(), Backup()));

    auto saved = nlohmann::json::parse(ReadFile(Path()));
    EXPECT_EQ(saved["deployment_key"], "D-key-12345");
    EXPECT_EQ(saved["env"], "DEV");
    EXPECT_EQ(saved["apps"]["agent"]["secret_key"], "set-by-command");
    EXPECT_EQ(saved["apps"]["agent"]["version"], c.want_agent_version);
    EXPECT_EQ(service->DeploymentKey(), "D-key-12345");
    ASSERT_NE(service->GetAppByName("agent"), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<FakeApp>(service->GetAppByName("agent"))->secret_key,
              "set-by-command");
    // The saved supervisor ID matches the service's, so the service's own change of ID is what
    // gets written.
    EXPECT_EQ(saved["supervisor_id"], service->SupervisorID());
  }
}

// A save waits for a load-modify-save that holds the lock, and then keeps its result.
TEST_F(InternalStateTest, SaveWaitsForTheLockHeldAroundALoadModifySave) {
  // Update runs the callback while it holds the lock whose file sits beside the state file; the
  // saver thread's Persist, started inside the callback, must wait until Update returns.
  WriteFile(Path(), R"({"supervisor_id":"5","env":""})");
  auto service = LoadFromDisk(nullptr, Path(), Opts()).state;
  service->SetSupervisorID("9");
  service->SetPersistRequired(true);
  std::atomic<bool> saved = false;
  std::jthread saver;
  auto command = Fresh();
  ASSERT_TRUE(command->Update(Path(), Backup(), [&](InternalState& st) -> base::Status {
    saver = std::jthread([&] {
      EXPECT_TRUE(service->Persist(Path(), Backup()));
      saved = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a save to slip in
    // After 50 ms the service's save has not finished, which shows it is waiting on the lock.
    EXPECT_FALSE(saved.load());
    st.SetDeploymentKey("P-key-67890");
    return {};
  }));
  saver.join();
  auto file = nlohmann::json::parse(ReadFile(Path()));
  // The file holds both changes: the service's save came second and still kept the deployment key
  // written by Update.
  EXPECT_EQ(file["supervisor_id"], "9");
  EXPECT_EQ(file["deployment_key"], "P-key-67890");
  // The lock file is left in place after use.
  EXPECT_TRUE(fs::exists(Path() + ".lock"));
}

TEST_F(InternalStateTest, ApplicationMapOperations) {
  auto st = Fresh();
  st->SetPersistRequired(false);
  auto a1 = Fake("agent", "1");
  st->AddApp(a1);
  st->AddApp(Fake("chromium", "120"));
  auto a2 = Fake("agent", "2");
  st->AddApp(a2);  // replaces the one of that name
  // A null app is ignored.
  st->AddApp(nullptr);
  EXPECT_EQ(st->GetAppByName("agent"), a2);
  EXPECT_EQ(st->GetAppByName("nothing"), nullptr);
  EXPECT_EQ(st->InstalledApps(), (std::map<std::string, std::string>{{"agent", "2"}, {"chromium", "120"}}));
  st->RemoveApp("chromium");
  // Removing an unknown name does nothing.
  st->RemoveApp("nothing");
  // GetApps returns a reference to the state's own map, so erasing from it removes the app from
  // the state.
  EXPECT_EQ(&st->GetApps(), &st->GetApps());
  st->GetApps().erase("agent");  // the live map itself
  EXPECT_EQ(st->GetAppByName("agent"), nullptr);
  // Neither the map operations nor the setters mark the state changed.
  st->SetSupervisorID("x");
  st->SetMacAddress("x");
  st->SetDeploymentKey("x");
  st->SetEnv("x");
  EXPECT_FALSE(st->PersistRequired());
}

}  // namespace
}  // namespace tavik::state
