/*
 * Builds a P-256 key and a self-signed X.509 v3 certificate with OpenSSL, renders both as PEM text
 * through an in-memory BIO, and writes them to cert.pem and key.pem under the given directory. The
 * key, certificate and BIO are each held by a unique_ptr whose deleter calls the matching OpenSSL
 * free function, so every early return releases them. Errors go through gtest's ADD_FAILURE, which
 * marks the running test failed but lets it continue with an empty result.
 */
#include "testing/self_signed_cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "testing/temp_dir.h"

namespace tavik::testing {

namespace {

// Turns a free function into a stateless deleter type, so the unique_ptr aliases below stay one
// pointer wide and call the right *_free on destruction.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Builds one extension from its configuration text, such as "critical,CA:TRUE", and appends it to
// cert. The certificate is given as both issuer and subject, which lets the subject key identifier
// value "hash" find the public key. Returns false if the text is not understood or the extension
// cannot be added. The local extension is freed either way.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Runs a PEM writer into a memory BIO and copies the bytes out. Any result other than 1 from
// write, or a BIO that cannot be created, yields the empty string. The copy has to be taken before
// the BIO is freed on return, because data points into the BIO's own buffer.
std::string ToPEM(int (*write)(BIO*, void*), void* obj) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), obj) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

SelfSignedCert MakeSelfSignedCert(const std::string& dir) {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) {
    ADD_FAILURE() << "cannot make key or certificate";
    return {};
  }
  // The value 2 means X.509 version 3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one minute in the past to one day ahead, so a small clock difference between this
  // process and the verifier does not make the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, so the certificate vouches for itself and serves as the CA that clients
  // are told to trust.
  X509_set_issuer_name(cert.get(), name);
  // The && chain stops at the first step that fails. Signing comes last because the signature
  // covers every extension added before it.
  bool ok = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
            AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
            AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    ADD_FAILURE() << "cannot sign the certificate";
    return {};
  }
  SelfSignedCert out;
  // The lambdas capture nothing, so they convert to the plain function pointer that ToPEM takes.
  // Each one casts the void* back to its real OpenSSL type.
  out.cert_pem = ToPEM([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); },
                       cert.get());
  std::string key_pem = ToPEM(
      [](BIO* b, void* k) {
        // The private key is written without a cipher or passphrase, so a server can load it
        // directly.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      key.get());
  out.cert_file = dir + "/cert.pem";
  out.key_file = dir + "/key.pem";
  // If a write fails, WriteFile fails the test itself. out is returned with its paths set
  // regardless.
  WriteFile(out.cert_file, out.cert_pem);
  WriteFile(out.key_file, key_pem);
  return out;
}

}  // namespace tavik::testing
