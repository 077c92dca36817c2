/*
 * Checks downloaded packages against minisign signatures. The built-in release keys are parsed
 * once. The signature is fetched from the package URL plus ".minisig". Its trusted comment must
 * verify and must equal the expected package identity before the file itself is verified. Refusals
 * are wrapped with the expected comment so that each error names the package.
 */
#include "signing/package_check.h"

#include <fmt/format.h>

#include "secrets/secrets.h"

namespace tavik::signing {

namespace {

using base::Fail;
using namespace std::chrono_literals;

// The signature of a package that is being downloaded: a few hundred bytes.
constexpr auto kSignatureTimeout = 60s;

// A peer's text in an error: printable ASCII only, and not too long for a log line.
std::string Printable(std::string_view text) {
  // Example: a 300-character comment comes out as its first 200 characters followed by "...".
  constexpr std::size_t kMax = 200;
  std::string out;
  // Control characters, DEL and the bytes of non-ASCII text become '?'. Where char is signed,
  // those bytes are negative and fail the first test.
  for (char c : text.substr(0, kMax)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > kMax) out += "...";
  return out;
}

}  // namespace

std::string TrustedComment(const PackageIdentity& id) {
  return fmt::format("tavik-package {} {} {} {}", id.product, id.version, id.os, id.arch);
}

const base::Result<std::vector<PublicKey>>& BuiltInKeys() {
  // The static is initialised once, thread-safely. A parse error is cached too, so every later
  // call returns the same error.
  static const base::Result<std::vector<PublicKey>> keys =
      ParsePublicKeys(secrets::ReleasePublicKeys());
  return keys;
}

std::string KeyIDList(const std::vector<PublicKey>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ", ";
    out += KeyIDText(k.id);
  }
  return out;
}

std::string Describe(const base::Result<std::vector<PublicKey>>& keys) {
  if (!keys) {
    return fmt::format("refused: the built-in keys do not parse ({})",
                       keys.error().Message());
  }
  if (keys->empty()) return "not checked (no trusted key built in)";
  // Example: one key gives "checked against the trusted key <ID>", and two give "checked against
  // the trusted keys <ID>, <ID>".
  return fmt::format("checked against the trusted key{} {}", keys->size() == 1 ? "" : "s",
                     KeyIDList(*keys));
}

base::Result<Signature> FetchSignature(transfer::HTTPClient& client, std::stop_token stop,
                                       const std::string& package_url,
                                       std::chrono::milliseconds timeout) {
  const std::string url = package_url + std::string(kSignatureSuffix);
  auto failed = [&url](base::Error cause) {
    return Fail(base::Wrapf(std::move(cause), "error downloading signature at URL {}", url));
  };
  // The URL is validated before any request is made.
  if (auto valid = transfer::ValidateURL(url); !valid) return failed(valid.error());
  transfer::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  // The body is capped at the same limit that ParseSignature enforces.
  req.max_body = kMaxSignatureSize;
  req.timeout = timeout;
  auto resp = client.Do(req, stop);
  if (!resp) return failed(resp.error());
  // 404 and 410 get their own kind and skip the "error downloading" wrapper, so a missing
  // signature can be told apart from a failed download.
  if (resp->status_code == 404 || resp->status_code == 410) {
    return Fail(base::Error(fmt::format("no signature at {} ({})", url, resp->status),
                            &kNoSignature));
  }
  if (resp->status_code != 200) {
    return failed(base::Errorf("unexpected status code {}", resp->status_code));
  }
  // Parse errors come back with ParseSignature's own "invalid signature file" message.
  return ParseSignature(resp->body);
}

base::Result<PublicKey> CheckComment(const Signature& sig, const std::vector<PublicKey>& trusted,
                                     const PackageIdentity& id) {
  auto key = VerifyTrustedComment(sig, trusted);
  if (!key) return key;
  const std::string expected = TrustedComment(id);
  // The comparison is byte for byte, so a trailing blank or different case makes it the wrong
  // package.
  if (sig.trusted_comment != expected) {
    return Fail(base::Error(
        fmt::format("the signature is for \"{}\", not \"{}\"", Printable(sig.trusted_comment),
                    expected),
        &kWrongPackage));
  }
  return key;
}

base::Status CheckPackage(transfer::HTTPClient& client, std::stop_token stop,
                          const std::string& package_url, const std::string& path,
                          const PackageIdentity& id, const std::vector<PublicKey>& trusted,
                          logging::Logger& log) {
  const std::string comment = TrustedComment(id);
  // An empty key list counts as success without any download.
  if (trusted.empty()) {
    log.Info("Package signature not checked (no trusted key built in): {}", comment);
    return {};
  }
  auto refused = [&comment](base::Error cause) {
    return Fail(base::Wrapf(std::move(cause), "signature check of {} failed", comment));
  };
  auto sig = FetchSignature(client, stop, package_url, kSignatureTimeout);
  if (!sig) return refused(sig.error());
  // The comment first: a signature for another package is refused without reading this one.
  if (auto key = CheckComment(*sig, trusted, id); !key) return refused(key.error());
  auto key = VerifyFile(*sig, trusted, path);
  if (!key) return refused(key.error());
  log.Info("Package signature verified: \"{}\" (key {})", comment, KeyIDText(key->id));
  return {};
}

base::Status CheckDownloadedPackage(transfer::HTTPClient& client, std::stop_token stop,
                                    const std::string& package_url, const std::string& path,
                                    const PackageIdentity& id, logging::Logger& log) {
  const auto& keys = BuiltInKeys();
  if (!keys) {
    return Fail(base::Wrapf(keys.error(), "signature check of {} failed: the built-in keys do "
                                          "not parse",
                            TrustedComment(id)));
  }
  // The stop token is moved because it is not used here afterwards.
  return CheckPackage(client, std::move(stop), package_url, path, id, *keys, log);
}

}  // namespace tavik::signing
