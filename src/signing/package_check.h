// The signature check of what the supervisor downloads and then runs: agent packages, installers
// of a new supervisor version and the browser archive of the download server. Beside each package
// stands "<package URL>.minisig", a minisign signature by one of the release keys built into this
// executable, whose trusted comment names the package:
//
//   "tavik-package <product> <version> <os> <arch>"      e.g. "tavik-package agent 2.0.4 linux amd64"
//
// so that a signed package cannot be served in place of another. With no key built in, packages
// are not checked (the checksum from the backend stays their only check).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logging/logger.h"
#include "signing/minisign.h"
#include "transfer/http_client.h"

namespace tavik::signing {

inline constexpr std::string_view kSignatureSuffix = ".minisig";

// What a package is; its trusted comment names exactly this.
struct PackageIdentity {
  std::string product;  // "agent", "supervisor" or "chromium"
  std::string version;
  std::string os;
  std::string arch;
};

// "tavik-package <product> <version> <os> <arch>".
[[nodiscard]] std::string TrustedComment(const PackageIdentity& id);

// The kinds of a refusal, beside minisign.h's kUntrustedKey and kBadSignature.
inline constexpr base::ErrorKind kNoSignature{"package signature missing"};
inline constexpr base::ErrorKind kWrongPackage{"signature is for another package"};

// The release keys built into this executable (the build setting TAVIK_RELEASE_PUBLIC_KEYS, or
// the development keys of the development executable), parsed once. Empty: packages are not
// signature-checked. An error when the built-in text does not parse: every package is refused
// then. Thread-safe.
[[nodiscard]] const base::Result<std::vector<PublicKey>>& BuiltInKeys();

// The trusted keys' IDs joined with ", ".
[[nodiscard]] std::string KeyIDList(const std::vector<PublicKey>& keys);

// One line on what this executable checks: "not checked (no trusted key built in)", "checked
// against the trusted keys <IDs>" or "refused: the built-in keys do not parse
// (...)". For -status and -check.
[[nodiscard]] std::string Describe(const base::Result<std::vector<PublicKey>>& keys);

// GETs "<package_url>.minisig" through `client` (at most kMaxSignatureSize bytes, `timeout` for
// the whole exchange). Fails with kNoSignature ("no signature at <url> (404 Not Found)") when the
// server answers 404 or 410, and with "error downloading signature at URL <url>: ..." otherwise.
[[nodiscard]] base::Result<Signature> FetchSignature(transfer::HTTPClient& client,
                                                     std::stop_token stop,
                                                     const std::string& package_url,
                                                     std::chrono::milliseconds timeout);

// Checks that `sig` comes from a key of `trusted`, that its trusted comment verifies and that it
// names `id`; the package itself is not looked at (-check uses it before any download). Returns
// the key. Fails with kUntrustedKey, kBadSignature or kWrongPackage ("the signature is for
// \"<comment>\", not \"<expected>\"").
[[nodiscard]] base::Result<PublicKey> CheckComment(const Signature& sig,
                                                   const std::vector<PublicKey>& trusted,
                                                   const PackageIdentity& id);

// The whole check of a downloaded package: fetches its signature and verifies `path` and the
// trusted comment against `trusted`. Nothing is checked when `trusted` is empty (logged at INFO).
// On success logs at INFO "Package signature verified: \"<comment>\" (key <ID>)". Fails with
// "signature check of <comment> failed: <reason>", the reason's kind one of kNoSignature,
// kUntrustedKey, kBadSignature, kWrongPackage, or the download's or the file's error. Blocks for
// the download and a read of the file.
[[nodiscard]] base::Status CheckPackage(transfer::HTTPClient& client, std::stop_token stop,
                                        const std::string& package_url, const std::string& path,
                                        const PackageIdentity& id,
                                        const std::vector<PublicKey>& trusted,
                                        logging::Logger& log);

// CheckPackage with BuiltInKeys(); refuses every package when they do not parse.
[[nodiscard]] base::Status CheckDownloadedPackage(transfer::HTTPClient& client,
                                                  std::stop_token stop,
                                                  const std::string& package_url,
                                                  const std::string& path,
                                                  const PackageIdentity& id,
                                                  logging::Logger& log);

}  // namespace tavik::signing
