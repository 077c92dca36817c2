/*
 * Implements cause-chain inspection, joining and wrapping, and errors built from errno. Is and
 * RetryAfter walk the cause links outward-in, and Is also recurses into a joined list at each
 * link.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tavik::base {

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Kinds compare by address, so two ErrorKinds with the same name are different kinds.
    if (e->kind_ == &kind) return true;
    if (e->joined_ != nullptr) {
      for (const Error& part : *e->joined_) {
        if (part.Is(kind)) return true;
      }
    }
  }
  return false;
}

std::optional<std::chrono::seconds> Error::RetryAfter() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // The outermost error carrying a wait wins over any deeper one.
    if (e->retry_after_) return e->retry_after_;
  }
  return std::nullopt;
}

Error Join(std::vector<Error> errors) {
  // An empty vector gives an error with an empty message and an empty joined list.
  if (errors.size() == 1) return std::move(errors.front());
  std::string msg;
  for (const Error& e : errors) {
    if (!msg.empty()) msg += ": ";
    msg += e.Message();
  }
  Error joined(std::move(msg));
  joined.joined_ = std::make_shared<const std::vector<Error>>(std::move(errors));
  return joined;
}

Error Wrap(std::string_view context, Error cause) {
  std::string msg = fmt::format("{}: {}", context, cause.Message());
  // The wrapper has no kind of its own, but Is still finds the cause's kind through Cause().
  return Error(std::move(msg), std::move(cause));
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Traced: "No such file or directory" becomes "no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(std::string_view op, int err) {
  // Only ENOENT gets a kind; every other errno gives an error without one.
  return Error(fmt::format("{}: {}", op, ErrnoText(err)), err == ENOENT ? &kNotFound : nullptr);
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)),
               err == ENOENT ? &kNotFound : nullptr);
}

}  // namespace tavik::base
