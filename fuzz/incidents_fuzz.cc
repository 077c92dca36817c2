// Fuzzes the reading of an incident record, which -status reads from the agent's folder: any
// content reads as a record or as an unreadable one with its reason, never a crash; a record that
// reads is written as one that reads and is written the same again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "status/incidents.h"

namespace {

using tavik::fuzz::Die;

// One folder for the run, holding one record at a time; removed when the run ends (the name is
// never destroyed, so that the removal at exit can still use it).
const std::string& Folder() {
  static const std::string* const dir = [] {
    auto* d = new std::string(
        (std::filesystem::temp_directory_path() / ("incidents-fuzz-" + std::to_string(::getpid())))
            .string());
    std::filesystem::create_directories(*d);
    std::atexit([] { std::filesystem::remove_all(Folder()); });
    return d;
  }();
  return *dir;
}

std::optional<tavik::status::Incident> ReadBack(std::string_view content) {
  std::ofstream(Folder() + "/crash-loop-20240501T102030.123Z-1.json",
                std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  return tavik::status::LatestIncident(Folder());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto incident = ReadBack(text);
  if (!incident) Die("a record was not found", text);
  if (!incident->error.empty()) return 0;
  std::string written = tavik::status::ToJSON(*incident).dump();
  auto again = ReadBack(written);
  if (!again || !again->error.empty()) Die("a written record does not read", written);
  if (tavik::status::ToJSON(*again).dump() != written)
    Die("a written record reads as another", written);
  return 0;
}
