#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>

namespace tavik::cli {

FlagParse ParseFlags(const std::vector<FlagDef>& defs, const std::vector<std::string>& args) {
  FlagParse out;
  auto defined = [&defs](const std::string& name) {
    return std::any_of(defs.begin(), defs.end(), [&](const FlagDef& d) { return d.name == name; });
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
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
    if (!defined(name)) {
      if (name == "help" || name == "h") {
        out.outcome = FlagParse::Outcome::kHelp;
        return out;
      }
      out.outcome = FlagParse::Outcome::kError;
      out.error = fmt::format("flag provided but not defined: -{}", name);
      return out;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        out.outcome = FlagParse::Outcome::kError;
        out.error = fmt::format("flag needs an argument: -{}", name);
        return out;
      }
      value = args[++i];
    }
    out.given[name] = value;
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return out;
}

std::string FlagUsage(const std::string& program, std::vector<FlagDef> defs) {
  std::sort(defs.begin(), defs.end(),
            [](const FlagDef& a, const FlagDef& b) { return a.name < b.name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& d : defs) out += fmt::format("  -{} string\n    \t{}\n", d.name, d.usage);
  return out;
}

}  // namespace tavik::cli
