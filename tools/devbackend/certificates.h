// TLS material for the HTTPS listener, made fresh at every start.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::devbackend {

struct CertificatePaths {
  std::filesystem::path ca_cert;      // "ca.pem": the certificate clients trust
  std::filesystem::path server_cert;  // "server.pem"
  std::filesystem::path server_key;   // "server-key.pem", owner-only
};

// Generates a self-signed CA (EC P-256) and a server certificate signed by it for the names
// "localhost" and "127.0.0.1" and `extra_names` (host names or addresses), valid from an hour ago
// for 30 days, and writes them as PEM files into `dir` (created as needed), replacing earlier
// ones. The CA's private key is not kept. Fails with OpenSSL's reason. Thread-safe.
[[nodiscard]] base::Result<CertificatePaths> GenerateCertificates(
    const std::filesystem::path& dir, const std::vector<std::string>& extra_names = {});

}  // namespace tavik::devbackend
