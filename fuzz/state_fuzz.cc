// Fuzzes the state file decoder with what LoadFromDisk does to a file's content: masking it for
// the log line and the error, and decoding it onto a state. Whatever decodes must encode again
// and decode to the same content; masking must keep the content's length. (The file reading and
// the log line itself are left out: a log entry is freed by the logger's thread after the input
// ends, which would make every input look like a leak to libFuzzer.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "state/internal_state.h"
#include "testing/fake_app.h"
#include "utils/masking.h"

namespace {

using tavik::fuzz::Die;

using tavik::state::InternalState;

const tavik::base::SysTime kNow{std::chrono::seconds(1'700'000'000)};

InternalState::Options Options(tavik::base::Clock* clock) {
  tavik::apps::AppKinds kinds = tavik::testing::FakeAppKinds("agent");
  kinds.merge(tavik::testing::FakeAppKinds("chromium"));
  return {clock, std::move(kinds)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavik::base::FakeClock clock(kNow);

  std::string masked = tavik::utils::MaskSensitive(text);
  if (masked.size() != size) Die("masking changed the length", text);

  InternalState st(Options(&clock));
  if (auto r = st.UnmarshalJSON(text); !r) {
    std::string err =
        tavik::base::Wrapf(r.error(), "error while unmarshalling data '{}' from disk. Error: {}",
                           masked, r.error())
            .Message();
    if (err.size() < masked.size()) Die("error lost the content", text);
    return 0;
  }
  auto out = st.MarshalJSON();
  if (!out) Die("decoded state does not encode", out.error().Message());
  InternalState back(Options(&clock));
  if (auto r = back.UnmarshalJSON(*out); !r) Die("encoded state does not decode", *out);
  auto again = back.MarshalJSON();
  if (!again || *again != *out) Die("round trip changed the state", *out);
  return 0;
}
