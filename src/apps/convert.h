// Turning the state file's stored application records back into live objects.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/app.h"
#include "base/error.h"

namespace tavik::apps {

// The state file's "apps" member: application name -> undecoded stored record.
using RawApps = std::map<std::string, nlohmann::json, std::less<>>;

// Makes a new, empty object of one kind: all stored texts empty, numbers 0, no channel, state
// Idle.
using AppFactory = std::function<std::shared_ptr<App>()>;

// The kinds of application that stored records can become, by application name. Which kinds
// exist is decided by whoever wires the supervisor together; an empty table knows none.
using AppKinds = std::map<std::string, AppFactory, std::less<>>;

// Decodes every raw record onto the live map, in place: the target of a record is the live
// object of that name if there is one, else a new object of the kind `kinds` names; the record is
// decoded onto it (App::UnmarshalJSON) and the target is stored under the name. Live objects the
// raw map does not name are kept; a JSON null record changes nothing. Records are taken in
// ascending order of name and the first failure ends the conversion (records before it stay
// applied): "unknown app type: <name>" for a name without a kind, "error unmarshalling app data
// for key <name>: <cause>" when decoding fails, or when the record's "name" member is neither
// empty nor a plain name of no home entry (settings::CheckOutsideName): "... invalid application
// name '<name>': <reason>". Takes no lock: call it on the thread that owns the state.
[[nodiscard]] base::Status Convert(AppMap& apps, const RawApps& raw, const AppKinds& kinds);

}  // namespace tavik::apps
