/*
 * Decodes backend JSON bodies into the response records. Parse rejects text that is not JSON or is
 * not an object, then each decoder reads named members through the Get overloads. Get leaves a
 * field untouched when its member is absent or null, and fails with a "cannot unmarshal" message
 * on a wrong type. FromJSON decodes one instruction and is reused for each entry of the
 * configuration's applications map. The first error met ends decoding and is returned unchanged.
 */
#include "api/res/res.h"

#include <nlohmann/json.hpp>

namespace tavik::api::res {

namespace {

using nlohmann::json;

// Reads member `name` of `obj` into `out` when present and not null; a wrong JSON type fails.
base::Status Get(const json& obj, const char* name, std::string* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::Fail(
        base::Errorf("cannot unmarshal {} into field {} of type string", it->type_name(), name));
  }
  *out = it->get<std::string>();
  return {};
}

base::Status Get(const json& obj, const char* name, bool* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) {
    return base::Fail(
        base::Errorf("cannot unmarshal {} into field {} of type bool", it->type_name(), name));
  }
  *out = it->get<bool>();
  return {};
}

base::Status Get(const json& obj, const char* name, int64_t* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  // An unsigned value above INT64_MAX, such as 9223372036854775808, is reported without its value.
  // This test comes first because is_number_integer is also true for unsigned numbers.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return base::Fail(base::Errorf("cannot unmarshal number into field {} of type int64", name));
  }
  // A float fails here with its text, so 1.5 gives "cannot unmarshal number 1.5 into field ..."; a
  // string, bool, array or object gives its type name.
  if (!it->is_number_integer()) {
    return base::Fail(base::Errorf(
        "cannot unmarshal {} into field {} of type int64",
        it->is_number() ? std::string("number ") + it->dump() : std::string(it->type_name()),
        name));
  }
  *out = it->get<int64_t>();
  return {};
}

base::Result<json> Parse(std::string_view body) {
  // With allow_exceptions false, a parse error yields a discarded value instead of throwing.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail(base::Errorf("invalid JSON"));
  if (!doc.is_object()) {
    return base::Fail(base::Errorf("cannot unmarshal {} into an object", doc.type_name()));
  }
  return doc;
}

base::Result<AppConfig> FromJSON(const json& obj) {
  if (!obj.is_object()) {
    return base::Fail(base::Errorf("cannot unmarshal {} into an instruction", obj.type_name()));
  }
  AppConfig c;
  // Every Get in the list runs before any result is checked, so fields after a failing member may
  // already be set. Only the first failure in list order is returned, and c is then dropped.
  for (auto s : {Get(obj, "action_type", &c.Action), Get(obj, "version", &c.Version),
                 Get(obj, "checksum", &c.Checksum), Get(obj, "force_install", &c.ForceInstall)}) {
    if (!s) return base::Fail(s.error());
  }
  auto env = obj.find("env_vars");
  if (env != obj.end() && !env->is_null()) {
    if (!env->is_object()) {
      return base::Fail(
          base::Errorf("cannot unmarshal {} into field env_vars of type map", env->type_name()));
    }
    for (const auto& [k, v] : env->items()) {
      // A value that is not a string, null included, fails the whole instruction.
      if (!v.is_string()) {
        return base::Fail(
            base::Errorf("cannot unmarshal {} into field env_vars of type string", v.type_name()));
      }
      c.EnvVars[k] = v.get<std::string>();
    }
  }
  return c;
}

}  // namespace

base::Result<AppConfig> DecodeAppConfig(std::string_view body) {
  auto doc = Parse(body);
  if (!doc) return base::Fail(doc.error());
  return FromJSON(*doc);
}

base::Result<POSTSupervisorConfig> DecodeSupervisorConfig(std::string_view body) {
  auto doc = Parse(body);
  if (!doc) return base::Fail(doc.error());
  POSTSupervisorConfig c;
  auto apps = doc->find("applications");
  if (apps != doc->end() && !apps->is_null()) {
    if (!apps->is_object()) {
      return base::Fail(base::Errorf("cannot unmarshal {} into field applications of type map",
                                     apps->type_name()));
    }
    for (const auto& [name, entry] : apps->items()) {
      // A null entry is skipped, so that application has no key in Apps at all, rather than a
      // default instruction.
      if (entry.is_null()) continue;  // no instruction
      auto ac = FromJSON(entry);
      if (!ac) return base::Fail(ac.error());
      c.Apps[name] = std::move(*ac);
    }
  }
  // Applications are decoded before these scalars, so an error inside an application is reported
  // even when a scalar member is also wrong.
  for (auto s :
       {Get(*doc, "next_request_interval_sec", &c.NextRequestInterval),
        Get(*doc, "export_logs", &c.ExportLogs), Get(*doc, "supervisor_id", &c.SupervisorID)}) {
    if (!s) return base::Fail(s.error());
  }
  return c;
}

base::Result<Supervisor> DecodeSupervisor(std::string_view body) {
  auto doc = Parse(body);
  if (!doc) return base::Fail(doc.error());
  Supervisor s;
  for (auto st : {Get(*doc, "id", &s.ID), Get(*doc, "status", &s.Status),
                  Get(*doc, "version", &s.Version), Get(*doc, "pinned_version", &s.PinnedVersion),
                  Get(*doc, "created", &s.Created), Get(*doc, "modified", &s.Modified)}) {
    if (!st) return base::Fail(st.error());
  }
  return s;
}

}  // namespace tavik::api::res
