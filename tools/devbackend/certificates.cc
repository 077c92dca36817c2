#include "devbackend/certificates.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "devbackend/files.h"

namespace tavik::devbackend {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr long kValiditySeconds = 30L * 24 * 3600;

base::Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return base::Errorf("{}: {}", what, code != 0 ? buf : "unknown openssl error");
}

base::Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return base::Fail(SSLError("cannot make certificate extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(SSLError("cannot add certificate extension"));
  return {};
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (itself when `issuer` is
// null), carrying the extensions given as (nid, value) pairs.
base::Result<CertPtr> MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                                      EVP_PKEY* issuer_key,
                                      std::initializer_list<std::pair<int, const char*>> exts) {
  CertPtr cert(X509_new(), &X509_free);
  if (!cert) return base::Fail(SSLError("cannot allocate certificate"));
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return base::Fail(SSLError("no random serial"));
  serial[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof(serial), nullptr),
                                                 &BN_free);
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return base::Fail(SSLError("cannot set serial number"));
  }
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tavik development backend"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  for (const auto& [nid, value] : exts) {
    if (auto st = AddExtension(cert.get(), issuer_cert, nid, value); !st) {
      return base::Fail(st.error());
    }
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    return base::Fail(SSLError("cannot sign certificate"));
  }
  return cert;
}

base::Result<std::string> CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return base::Fail(SSLError("cannot encode certificate"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

base::Result<std::string> KeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(SSLError("cannot encode private key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

base::Result<CertificatePaths> GenerateCertificates(const std::filesystem::path& dir,
                                                    const std::vector<std::string>& extra_names) {
  std::string alt_names = "DNS:localhost,IP:127.0.0.1";
  for (const std::string& name : extra_names) {
    bool address = name.find_first_not_of("0123456789.") == std::string::npos ||
                   name.find(':') != std::string::npos;
    alt_names += (address ? ",IP:" : ",DNS:") + name;
  }
  KeyPtr ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  KeyPtr server_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!ca_key || !server_key) return base::Fail(SSLError("cannot generate key"));

  auto ca = MakeCertificate(ca_key.get(), "Tavik development CA", nullptr, ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"}});
  if (!ca) return base::Fail(ca.error());
  auto server = MakeCertificate(server_key.get(), "localhost", ca->get(), ca_key.get(),
                                {{NID_basic_constraints, "critical,CA:FALSE"},
                                 {NID_key_usage, "critical,digitalSignature"},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_subject_alt_name, alt_names.c_str()},
                                 {NID_authority_key_identifier, "keyid"}});
  if (!server) return base::Fail(server.error());

  auto ca_pem = CertPEM(ca->get());
  auto server_pem = CertPEM(server->get());
  auto key_pem = KeyPEM(server_key.get());
  if (!ca_pem) return base::Fail(ca_pem.error());
  if (!server_pem) return base::Fail(server_pem.error());
  if (!key_pem) return base::Fail(key_pem.error());

  CertificatePaths paths{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  if (auto st = WriteFileAtomically(paths.ca_cert, *ca_pem, 0644); !st) {
    return base::Fail(st.error());
  }
  if (auto st = WriteFileAtomically(paths.server_cert, *server_pem, 0644); !st) {
    return base::Fail(st.error());
  }
  if (auto st = WriteFileAtomically(paths.server_key, *key_pem, 0600); !st) {
    return base::Fail(st.error());
  }
  return paths;
}

}  // namespace tavik::devbackend
