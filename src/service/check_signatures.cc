/*
 * Builds the two "signing" steps of the check report. The first says whether the built-in release
 * keys parsed. The second runs only when there is at least one key and a next package URL: it
 * fetches that package's signature through `fetch` and passes it to CheckComment with the keys and
 * the package's identity. Only the signature is read, never the package.
 */
#include "service/check_signatures.h"

#include <fmt/format.h>

namespace tavik::service {

std::vector<check::Step> SignatureSteps(const SignatureCheckInputs& in) {
  std::vector<check::Step> steps;
  check::Step keys{.target = "signing", .name = "trusted keys"};
  keys.detail = "packages " + signing::Describe(in.keys);
  if (!in.keys) {
    keys.outcome = check::Outcome::kFailed;
    keys.remedy = "rebuild with valid TAVIK_RELEASE_PUBLIC_KEYS (minisign public keys)";
  }
  steps.push_back(keys);

  check::Step sig{.target = "signing", .name = "signature"};
  // Keys that failed to parse, or that parsed to an empty list, skip this step, so a key failure
  // is reported once, by the first step.
  if (!in.keys || in.keys->empty()) {
    sig.outcome = check::Outcome::kSkipped;
    sig.detail = "no package is signature-checked";
  } else if (in.package_url.empty()) {
    sig.outcome = check::Outcome::kSkipped;
    sig.detail = "no agent package instructed";
  } else {
    const std::string url = in.package_url + std::string(signing::kSignatureSuffix);
    auto fetched = in.fetch(in.package_url);
    // A failed fetch becomes a failed result of the same type, so it lands in the failed branch
    // below with the fetch's own error as the detail.
    base::Result<signing::PublicKey> key =
        fetched ? signing::CheckComment(*fetched, *in.keys, in.package)
                : base::Result<signing::PublicKey>(base::Fail(fetched.error()));
    if (key) {
      sig.detail = fmt::format("{} is there and verifies: \"{}\", trusted key {} (the package is "
                               "checked against it when downloaded)",
                               url, signing::TrustedComment(in.package),
                               signing::KeyIDText(key->id));
    } else {
      sig.outcome = check::Outcome::kFailed;
      sig.detail = key.error().Message();
      sig.remedy = fmt::format(
          "the download server must serve {} beside the package, made with \"minisign -S\" by a "
          "trusted key with the trusted comment \"{}\"",
          url, signing::TrustedComment(in.package));
    }
  }
  steps.push_back(sig);
  return steps;
}

}  // namespace tavik::service
