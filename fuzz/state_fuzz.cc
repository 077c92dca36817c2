// Fuzzes the state file decoder: UnmarshalJSON directly and the whole LoadFromDisk path (read,
// masked log line, masked error). Whatever decodes must encode again and decode to the same
// content; masking must keep the content's length.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "state/internal_state.h"
#include "testing/fake_app.h"
#include "utils/masking.h"

namespace {

using tavik::state::InternalState;

class DiscardWriter : public tavik::logging::Writer {
 public:
  tavik::base::Status Write(std::string_view) override { return {}; }
};

std::string g_path;
const tavik::base::SysTime kNow{std::chrono::seconds(1'700'000'000)};

InternalState::Options Options(tavik::base::Clock* clock) {
  tavik::apps::AppKinds kinds = tavik::testing::FakeAppKinds("agent");
  kinds.merge(tavik::testing::FakeAppKinds("chromium"));
  return {clock, std::move(kinds)};
}

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavik::logging::SetLoggerDest(std::make_shared<DiscardWriter>());
  char tmpl[] = "/tmp/state-fuzz-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_path = std::string(tmpl) + "/db.local";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavik::base::FakeClock clock(kNow);

  InternalState st(Options(&clock));
  if (st.UnmarshalJSON(text)) {
    auto out = st.MarshalJSON();
    if (!out) Die("decoded state does not encode", out.error().Message());
    InternalState back(Options(&clock));
    if (auto r = back.UnmarshalJSON(*out); !r) Die("encoded state does not decode", *out);
    auto again = back.MarshalJSON();
    if (!again || *again != *out) Die("round trip changed the state", *out);
  }

  if (tavik::utils::MaskSensitive(text).size() != size) Die("masking changed the length", text);

  {
    std::ofstream f(g_path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(size));
  }
  auto loaded = tavik::state::LoadFromDisk(nullptr, g_path, Options(&clock));
  if (loaded.state == nullptr) Die("no state returned", text);
  return 0;
}
