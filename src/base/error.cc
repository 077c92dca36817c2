#include "base/error.h"

namespace tavik::base {

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

Error Wrap(std::string_view context, Error cause) {
  std::string msg = fmt::format("{}: {}", context, cause.Message());
  return Error(std::move(msg), std::move(cause));
}

}  // namespace tavik::base
