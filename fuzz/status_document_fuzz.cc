// Fuzzes the reading of status.json, which -status reads from a file another process wrote (and
// anyone with root may edit), and of the times in it: a document that reads is written as one that
// reads and is written the same again, its status line is one line of at most 200 characters, and
// a time that reads is shown again as one that reads to the same moment.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "status/status_document.h"

using tavik::fuzz::Die;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace status = tavik::status;

  if (auto t = status::ParseTime(text)) {
    std::string shown = status::FormatTime(*t);
    auto back = status::ParseTime(shown);
    if (!back) Die("a time that read is not shown readably", shown);
    if (status::FormatTime(*back) != shown) Die("a shown time reads as another", shown);
  }

  auto doc = status::ParseStatusDocument(text);
  if (!doc) {
    if (doc.error().Message().empty()) Die("a refused document has no error text", text);
    return 0;
  }
  std::string line = status::RenderStatusLine(*doc);
  if (line.size() > 200 || line.find_first_of("\r\n") != std::string::npos)
    Die("the status line is not one short line", line);
  std::string written = status::ToJSON(*doc).dump();
  auto again = status::ParseStatusDocument(written);
  if (!again) Die("a written document does not read", written);
  // Times are written to the millisecond: what was written once is written again the same.
  if (status::ToJSON(*again).dump() != written) Die("a written document reads as another", written);
  return 0;
}
