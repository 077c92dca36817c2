/*
 * Parses Go-style flags from an argument list and formats their usage text. ParseFlags walks the
 * arguments left to right and stops at the first non-flag or at "--". It returns the given flags,
 * the remaining arguments, or a help or error outcome.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace tavik::cli {

namespace {

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view v) {
  // Only these exact spellings are accepted, so "yes" or "TRUE " fail.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagParse ParseFlags(const std::vector<FlagDef>& defs, const std::vector<std::string>& args) {
  FlagParse out;
  auto find = [&defs](const std::string& name) -> const FlagDef* {
    auto it = std::find_if(defs.begin(), defs.end(),
                           [&](const FlagDef& d) { return d.name == name; });
    return it == defs.end() ? nullptr : &*it;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // Names like "---x" or "-=v" are syntax errors.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.outcome = FlagParse::Outcome::kError;
      out.error = fmt::format("bad flag syntax: {}", arg);
      return out;
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const FlagDef* def = find(name);
    if (def == nullptr) {
      // "help" and "h" only mean help when no definition of that name exists.
      if (name == "help" || name == "h") {
        out.outcome = FlagParse::Outcome::kHelp;
        return out;
      }
      out.outcome = FlagParse::Outcome::kError;
      out.error = fmt::format("flag provided but not defined: -{}", name);
      return out;
    }
    if (def->boolean) {
      // A boolean takes a value only after '='. "-v false" sets v to true and leaves "false" as
      // the first rest argument.
      auto b = has_value ? ParseBool(value) : std::optional<bool>(true);
      if (!b) {
        out.outcome = FlagParse::Outcome::kError;
        out.error = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
        return out;
      }
      value = *b ? "true" : "false";
    } else if (!has_value) {
      // A text flag without '=' takes the next argument even if it starts with '-'; for example
      // "-a -b" sets a to "-b".
      if (i + 1 >= args.size()) {
        out.outcome = FlagParse::Outcome::kError;
        out.error = fmt::format("flag needs an argument: -{}", name);
        return out;
      }
      value = args[++i];
    }
    out.given[name] = value;
  }
  // After a trailing "--", i equals args.size(), and std::min keeps the offset in range, giving an
  // empty rest.
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return out;
}

std::string FlagUsage(const std::string& program, std::vector<FlagDef> defs) {
  // defs is taken by value, so sorting leaves the caller's order untouched.
  std::sort(defs.begin(), defs.end(),
            [](const FlagDef& a, const FlagDef& b) { return a.name < b.name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& d : defs) {
    out += fmt::format("  -{}{}\n    \t{}\n", d.name, d.boolean ? "" : " string", d.usage);
  }
  return out;
}

}  // namespace tavik::cli
