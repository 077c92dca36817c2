/*
 * Decodes single members of a JSON record onto typed fields and renders Unix seconds as local
 * time. Each decoder uses Member to treat an absent or null member as "leave the field", and
 * TypeError for the shared message on a wrong type.
 */
#include "apps/record_fields.h"

#include <time.h>

#include <limits>

#include <fmt/format.h>

namespace tavik::apps {

namespace {

// `type_name()` gives nlohmann's name for the found type, such as "number" or "array".
base::Error TypeError(std::string_view member, const nlohmann::json& value, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into member \"{}\" of type {}", value.type_name(),
                      member, want);
}

// The member, or null when it is absent or the JSON null.
const nlohmann::json* Member(const nlohmann::json& record, std::string_view member) {
  auto it = record.find(member);
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

base::Status DecodeText(const nlohmann::json& record, std::string_view member,
                        std::string* field) {
  const nlohmann::json* v = Member(record, member);
  if (v == nullptr) return {};
  // The field is written only after the type check, so a failure leaves it unchanged.
  if (!v->is_string()) return base::Fail(TypeError(member, *v, "string"));
  *field = v->get<std::string>();
  return {};
}

base::Status DecodeInt64(const nlohmann::json& record, std::string_view member, int64_t* field) {
  const nlohmann::json* v = Member(record, member);
  if (v == nullptr) return {};
  // nlohmann parses non-negative integers as unsigned, so these are range-checked first:
  // 9223372036854775808 fails and 9223372036854775807 fits.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(TypeError(member, *v, "int64"));
    }
    *field = static_cast<int64_t>(u);
    return {};
  }
  // A float such as 1.5 is neither unsigned nor integer, so it fails.
  if (!v->is_number_integer()) return base::Fail(TypeError(member, *v, "int64"));
  *field = v->get<int64_t>();
  return {};
}

base::Status DecodeTextMap(const nlohmann::json& record, std::string_view member,
                           std::map<std::string, std::string>* field) {
  const nlohmann::json* v = Member(record, member);
  if (v == nullptr) return {};
  if (!v->is_object()) return base::Fail(TypeError(member, *v, "map[string]string"));
  // Entries are merged into a copy, so a bad entry leaves `field` unchanged. A null entry is
  // skipped and does not remove an existing name.
  std::map<std::string, std::string> merged = *field;
  for (const auto& [name, value] : v->items()) {
    if (value.is_null()) continue;
    if (!value.is_string()) return base::Fail(TypeError(member, value, "map[string]string"));
    merged.insert_or_assign(name, value.get<std::string>());
  }
  *field = std::move(merged);
  return {};
}

std::string FormatLocalTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  // If localtime_r cannot convert the value, the plain number is returned as text.
  if (::localtime_r(&t, &local) == nullptr) return fmt::format("{}", unix_seconds);
  char buf[96];
  // strftime returns the length without the terminator, and a return of 0 gives an empty string.
  size_t n = ::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(buf, n);
}

}  // namespace tavik::apps
