#include "transfer/fallback_roots.h"

#include <cstddef>

namespace tavik::transfer {

// Defined in the source that the build generates from the CA bundle.
extern const unsigned char kFallbackRootsData[];
extern const std::size_t kFallbackRootsSize;

std::string_view FallbackRootsPEM() {
  return {reinterpret_cast<const char*>(kFallbackRootsData), kFallbackRootsSize};
}

}  // namespace tavik::transfer
