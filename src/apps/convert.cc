#include "apps/convert.h"

#include "settings/home_entries.h"

namespace tavik::apps {

base::Status Convert(AppMap& apps, const RawApps& raw, const AppKinds& kinds) {
  for (const auto& [name, record] : raw) {
    auto kind = kinds.find(name);
    if (kind == kinds.end()) return base::Fail(base::Errorf("unknown app type: {}", name));
    // The supervisor never writes a null record; treating one as "nothing stored" keeps the live
    // object and creates no empty one.
    if (record.is_null()) continue;

    // The record's name names the application's folder under {home}/apps; an empty one stands
    // for the kind's own name.
    if (auto it = record.find("name"); record.is_object() && it != record.end() &&
                                       it->is_string() &&
                                       !it->get_ref<const std::string&>().empty()) {
      const auto& app_name = it->get_ref<const std::string&>();
      if (auto st = settings::CheckOutsideName(app_name); !st) {
        return base::Fail(base::Wrapf(
            st.error(), "error unmarshalling app data for key {}: invalid application name '{}'",
            name, app_name));
      }
    }

    std::shared_ptr<App> target;
    if (auto live = apps.find(name); live != apps.end() && live->second != nullptr) {
      target = live->second;
    } else {
      target = kind->second();
      if (target == nullptr) {
        return base::Fail(
            base::Errorf("error unmarshalling app data for key {}: no object made", name));
      }
    }
    if (auto st = target->UnmarshalJSON(record); !st) {
      return base::Fail(base::Wrapf(st.error(), "error unmarshalling app data for key {}", name));
    }
    apps.insert_or_assign(name, std::move(target));
  }
  return {};
}

}  // namespace tavik::apps
