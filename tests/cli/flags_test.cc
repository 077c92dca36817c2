/*
 * Checks ParseFlags and FlagUsage against four definitions, where the third field marks status as
 * a boolean flag. Flags may start with one or two dashes and take their value either after "=" or
 * as the next argument. Parsing ends at "--" or at the first non-flag argument, and a repeated
 * flag keeps its last value. Help requests, unknown flags, missing values, malformed names and bad
 * boolean text come back as outcomes with messages. FlagUsage prints one header line, then each
 * flag with its help text.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace tavik::cli {
namespace {

// Each entry is a name and help text; the true on status makes it a boolean flag, which never
// consumes the next argument.
const std::vector<FlagDef> kDefs = {
    {"service", "Control the system service with 'start' or 'stop'."},
    {"setagentid", "Initial Agent ID Configuration - Should only be executed once!"},
    {"setdeploymentkey",
     "Initial Agent Config with Deployment Key - Should only be executed once!"},
    {"status", "Print the status.", true},
};

TEST(FlagsTest, AcceptsTheUsualSyntaxes) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> want;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-service", "start"}, {{"service", "start"}}, {}},
      {{"--service=install", "-setdeploymentkey", "Dabc"},
       {{"service", "install"}, {"setdeploymentkey", "Dabc"}},
       {}},
      {{"-setagentid="}, {{"setagentid", ""}}, {}},  // an empty value still counts as given
      {{"-service", "stop", "extra", "-setagentid", "x"},
       {{"service", "stop"}},
       {"extra", "-setagentid", "x"}},  // parsing stops at the first non-flag
      {{"--", "-service", "x"}, {}, {"-service", "x"}},
      {{"-service", "a", "-service", "b"}, {{"service", "b"}}, {}},
      {{}, {}, {}},
      // A boolean flag takes no separate value; "-name=value" sets it.
      {{"-status", "x"}, {{"status", "true"}}, {"x"}},
      {{"--status=false"}, {{"status", "false"}}, {}},
      {{"-status=T", "-service", "stop"}, {{"status", "true"}, {"service", "stop"}}, {}},
      {{"-status=0"}, {{"status", "false"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // given maps each flag seen to its value as text, and rest holds what follows the flags,
    // unparsed.
    FlagParse p = ParseFlags(kDefs, c.args);
    EXPECT_EQ(p.outcome, FlagParse::Outcome::kOk);
    EXPECT_EQ(p.given, c.want);
    EXPECT_EQ(p.rest, c.rest);
  }
  // Visiting order is lexicographic, whatever the order on the command line.
  FlagParse p = ParseFlags(kDefs, {"-setdeploymentkey", "D1", "-service", "install"});
  // given is a std::map, so "service" sorts before "setdeploymentkey" even though it came second
  // on the command line.
  EXPECT_EQ(p.given.begin()->first, "service");
}

// -h and --help report kHelp rather than an error. A name starting with three dashes or an empty
// name before "=" is bad syntax. Boolean values accept forms such as T, 0, true and false, but not
// "yes".
TEST(FlagsTest, ReportsHelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagParse::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-h"}, FlagParse::Outcome::kHelp, ""},
      {{"--help"}, FlagParse::Outcome::kHelp, ""},
      {{"-nope", "x"}, FlagParse::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-service"}, FlagParse::Outcome::kError, "flag needs an argument: -service"},
      {{"---service", "x"}, FlagParse::Outcome::kError, "bad flag syntax: ---service"},
      {{"-=x"}, FlagParse::Outcome::kError, "bad flag syntax: -=x"},
      {{"-status=yes"}, FlagParse::Outcome::kError,
       "invalid boolean value \"yes\" for -status: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagParse p = ParseFlags(kDefs, c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.error, c.error);
  }
  // The first usage line names the program. Each flag then gets "  -name type", and its help
  // follows on a line indented with four spaces and a tab.
  std::string usage = FlagUsage("TavikSupervisorService", kDefs);
  EXPECT_EQ(usage.substr(0, usage.find('\n')), "Usage of TavikSupervisorService:");
  // setagentid directly after service shows the flags printed in sorted order.
  EXPECT_NE(usage.find("  -service string\n    \tControl the system service with 'start' or "
                       "'stop'.\n  -setagentid"),
            std::string::npos);
  // A boolean flag's line has no type word after its name.
  EXPECT_NE(usage.find("  -status\n    \tPrint the status.\n"), std::string::npos);
}

}  // namespace
}  // namespace tavik::cli
