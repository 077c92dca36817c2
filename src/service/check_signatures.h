// The package-signature part of `-check`: which release keys this executable trusts and, for the
// next agent package, whether its signature is on the download server, comes from a trusted key
// and names that package.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "check/check.h"
#include "signing/package_check.h"

namespace tavik::service {

struct SignatureCheckInputs {
  base::Result<std::vector<signing::PublicKey>> keys = std::vector<signing::PublicKey>{};
  // The next agent package's URL and what it is; an empty URL when no package is instructed.
  std::string package_url;
  signing::PackageIdentity package;
  // Fetches "<package_url>.minisig".
  std::function<base::Result<signing::Signature>(const std::string& package_url)> fetch;
};

// Steps of target "signing": "trusted keys" (failed when the built-in keys do not parse), then
// "signature" (skipped without keys or without a next package). The package itself is checked
// only when it is downloaded: this reads its signature alone.
[[nodiscard]] std::vector<check::Step> SignatureSteps(const SignatureCheckInputs& in);

}  // namespace tavik::service
