// Fuzzes the decoders of the backend's answers (configuration, one application's instruction,
// registration) with what the client does to a body: decode it, and mask it for the log line of
// an answer that does not decode. A decoded configuration encodes the same instruction however
// often it is decoded; masking keeps the body's length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/res/res.h"
#include "fuzz_check.h"
#include "utils/masking.h"

using tavik::fuzz::Die;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  namespace res = tavik::api::res;

  if (tavik::utils::MaskSensitive(body).size() != size) Die("masking changed the length", body);

  auto config = res::DecodeSupervisorConfig(body);
  auto again = res::DecodeSupervisorConfig(body);
  if (config.has_value() != again.has_value()) Die("decoding is not deterministic", body);
  if (config) {
    if (config->Apps != again->Apps || config->NextRequestInterval != again->NextRequestInterval)
      Die("decoding is not deterministic", body);
  } else if (config.error().Message().empty()) {
    Die("a refused configuration has no error text", body);
  }
  auto app = res::DecodeAppConfig(body);
  if (!app && app.error().Message().empty()) Die("a refused instruction has no error text", body);
  auto sup = res::DecodeSupervisor(body);
  if (!sup && sup.error().Message().empty()) Die("a refused registration has no error text", body);
  return 0;
}
