/*
 * Builds a two-certificate TLS chain in memory with OpenSSL and saves the parts a test server and
 * its clients need as PEM files. The CA certificate is made first, because the server certificate
 * takes its issuer name and authority key identifier from it and is signed with the CA's key. That
 * CA key is not written out and is freed when create() returns, so no further certificate can be
 * signed by the same CA. A failure at any stage becomes an error result naming the stage.
 */
#include "testing/test_ca.h"

#include <cstdio>
#include <memory>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tavrin::testing {

namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

Key make_key() { return Key(EVP_EC_gen("P-256")); }

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets the short values refer to real certificates: "hash" is computed from the
  // subject's public key, and "keyid" is copied from the issuer's subject key identifier. So the
  // public key must be set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
               EVP_PKEY* issuer_key, const std::vector<std::string>& extra_hosts = {}) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate names itself, so its subject must already be filled in here.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& h : extra_hosts) names += ",DNS:" + h;
  bool ok;
  if (!issuer) {
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid") &&
         add_ext(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  if (!ok) return nullptr;
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool write_cert(const std::string& path, X509* cert) {
  std::unique_ptr<FILE, Deleter> f(std::fopen(path.c_str(), "w"));
  return f && PEM_write_X509(f.get(), cert) == 1;
}

bool write_key(const std::string& path, EVP_PKEY* key) {
  std::unique_ptr<FILE, Deleter> f(std::fopen(path.c_str(), "w"));
  // No cipher or passphrase callback is passed, so the key is stored unencrypted and a server can
  // load it without a prompt.
  return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

base::Result<TestCa> TestCa::create(const std::string& dir,
                                    const std::vector<std::string>& extra_hosts) {
  Key ca_key = make_key();
  Key server_key = make_key();
  if (!ca_key || !server_key) return base::error("test ca: key generation failed");
  Cert ca = make_cert(ca_key.get(), "tavrin test CA", 1, nullptr, ca_key.get());
  if (!ca) return base::error("test ca: CA certificate failed");
  Cert server = make_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), extra_hosts);
  if (!server) return base::error("test ca: server certificate failed");
  TestCa out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  if (!write_cert(out.ca_file, ca.get()) || !write_cert(out.cert_file, server.get()) ||
      !write_key(out.key_file, server_key.get())) {
    return base::error("test ca: cannot write files in " + dir);
  }
  return out;
}

}  // namespace tavrin::testing
