// Fuzzes the check that a name from outside (a version from the backend, a record name, the
// content of the hand-over file) passes before it becomes a path: whatever it accepts is one plain
// path element under the home, never a way out of it or one of the home's own entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "fuzz_check.h"
#include "settings/home_entries.h"

using tavik::fuzz::Die;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  if (!tavik::settings::CheckOutsideName(name)) return 0;
  if (name.empty() || name == "." || name == "..") Die("accepted a name that is no element", name);
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    Die("accepted a name with a separator", name);
  if (tavik::settings::IsHomeEntry(name)) Die("accepted one of the home's own entries", name);
  const std::filesystem::path home("/opt/tavik");
  auto joined = (home / name).lexically_normal();
  if (joined.parent_path() != home) Die("the name leads out of its folder", name);
  return 0;
}
