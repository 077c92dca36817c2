// A self-signed TLS certificate for loopback test servers.
#pragma once

#include <string>

namespace tavik::testing {

struct SelfSignedCert {
  // PEM files: the certificate (also the CA to trust) and its private key.
  std::string cert_file;
  std::string key_file;
  // The certificate's PEM text.
  std::string cert_pem;
};

// Makes a P-256 key and a self-signed certificate for "localhost" and 127.0.0.1, valid for one day,
// and writes both into `dir`. Fails the current test (and returns empty paths) on error.
SelfSignedCert MakeSelfSignedCert(const std::string& dir);

}  // namespace tavik::testing
