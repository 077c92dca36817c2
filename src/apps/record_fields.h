// Helpers shared by the application kinds for their stored records: decoding one member of a
// record onto a field, and the local-time text of the records' time stamps. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tavik::apps {

// Decoding of one member of `record` (a JSON object) onto `field`. An absent or null member
// leaves the field as it is; a member of another JSON type fails with "json: cannot unmarshal
// <type> into member \"<member>\" of type <string|int64|map[string]string>".
[[nodiscard]] base::Status DecodeText(const nlohmann::json& record, std::string_view member,
                                      std::string* field);
// Accepts integral numbers that fit in 64 signed bits.
[[nodiscard]] base::Status DecodeInt64(const nlohmann::json& record, std::string_view member,
                                       int64_t* field);
// An object of texts: its entries are added to `field`, replacing equal names; entries of
// `field` it does not name stay.
[[nodiscard]] base::Status DecodeTextMap(const nlohmann::json& record, std::string_view member,
                                         std::map<std::string, std::string>* field);

// Unix seconds as local date and time to the second with the numeric offset and the zone's
// abbreviation: "2024-05-01 12:20:30 +0200 CEST"; 0 gives the start of the epoch.
[[nodiscard]] std::string FormatLocalTime(int64_t unix_seconds);

}  // namespace tavik::apps
