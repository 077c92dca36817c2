// Command-line flag parsing with the usual syntax: "-name value", "--name value", "-name=value",
// "--name=value"; parsing stops at the first argument that is not a flag ("--" is consumed).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavik::cli {

// A flag that takes a text value, or a boolean flag: given alone ("-name") it is "true"; with a
// value only as "-name=<value>" (1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False), which
// is stored as "true" or "false".
struct FlagDef {
  std::string name;
  std::string usage;
  bool boolean = false;
};

struct FlagParse {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  // The flags given, by name; a std::map visits them in lexicographic order of their names.
  // A flag given more than once keeps its last value.
  std::map<std::string, std::string> given;
  // Arguments after the flags, not interpreted.
  std::vector<std::string> rest;
  // For kError: the line naming the problem, e.g. "flag provided but not defined: -x".
  std::string error;
};

// Parses `args` (without the program name) against `defs`. "-h", "-help" (or with two dashes)
// give kHelp unless defined as flags.
[[nodiscard]] FlagParse ParseFlags(const std::vector<FlagDef>& defs,
                                   const std::vector<std::string>& args);

// "Usage of <program>:" and every flag with its usage text, sorted by name (a text flag shows
// "string" after its name).
[[nodiscard]] std::string FlagUsage(const std::string& program, std::vector<FlagDef> defs);

}  // namespace tavik::cli
