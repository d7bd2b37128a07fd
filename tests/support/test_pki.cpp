/*
 * Builds a self-signed P-256 CA with OpenSSL and signs server certificates with it that last one
 * day. The CA is kept only as PEM text: the constructor serializes key and certificate, and
 * IssueServer parses them back for each certificate. Extensions have to be added before signing,
 * because the signature covers them. Trust() changes the process environment and the destructor
 * puts it back, so objects that both called Trust() must be destroyed in reverse order.
 */
#include "test_pki.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace orlane::test {
namespace {

// unique_ptr picks the overload from the pointer type, so a further OpenSSL type held in Owned
// needs its own overload here.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string ReadBio(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL, so the bytes are
  // copied by length while the caller still holds the BIO.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string KeyPem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher and no password callback: the key is written unencrypted, so LoadKey can read it
  // without a passphrase.
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return ReadBio(bio.get());
}

std::string CertificatePem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return ReadBio(bio.get());
}

Owned<EVP_PKEY> LoadKey(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string has to outlive the BIO.
  // Text that does not parse gives an empty Owned, which the caller has to check.
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Owned<X509> LoadCert(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// `value` is in OpenSSL's configuration syntax. The context supplies the certificates it may refer
// to: "hash" is computed from the key of `cert`, "keyid:always" is taken from `issuer`.
// X509_add_ext stores a copy, so `ext` is still freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  Check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// An unsigned certificate for `key` named `common_name`, issued by `issuer` (itself when null).
Owned<X509> MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  // Shared by all CAs of the process. They all carry the same issuer name, so distinct serials
  // keep their certificates apart.
  static long serial = 1;
  Owned<X509> cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour in the past tolerates clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // `name` points into `cert` itself, so the common name must be added before it is copied as the
  // issuer of a self-signed certificate.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

Owned<EVP_PKEY> NewKey() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

bool IsIp(const std::string& text) {
  // 16 bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

TestCa::TestCa() {
  Owned<EVP_PKEY> key = NewKey();
  Owned<X509> cert = MakeCert(key.get(), "orlane test CA", nullptr);
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // IssueServer's "keyid:always" copies this identifier; without it that extension could not be
  // made.
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  ca_ = {KeyPem(key.get()), CertificatePem(cert.get())};
}

TestCa::~TestCa() {
  // An empty path means Trust() never made a file, so the environment is left alone.
  if (trust_file_.empty()) return;
  std::remove(trust_file_.c_str());
  if (had_previous_) {
    setenv("SSL_CERT_FILE", previous_cert_file_.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

KeyAndCertificate TestCa::IssueServer(const std::vector<std::string>& names) const {
  Owned<EVP_PKEY> ca_key = LoadKey(ca_.key_pem);
  Owned<X509> ca_cert = LoadCert(ca_.cert_pem);
  Check(ca_key && ca_cert, "load CA");
  Owned<EVP_PKEY> key = NewKey();
  Owned<X509> cert = MakeCert(key.get(), names.empty() ? "server" : names.front(), ca_cert.get());
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (IsIp(name) ? "IP:" : "DNS:") + name;
  }
  if (!alt_names.empty()) AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, alt_names);
  AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "CA:FALSE");
  AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");
  return {KeyPem(key.get()), CertificatePem(cert.get())};
}

void TestCa::Trust() {
  // Only the first call saves the previous value; a second one would otherwise save this object's
  // own path as the value to restore.
  if (trust_file_.empty()) {
    char path[] = "/tmp/orlane-test-ca-XXXXXX";
    int fd = mkstemp(path);
    Check(fd >= 0, "temporary file");
    close(fd);
    trust_file_ = path;
    if (const char* previous = std::getenv("SSL_CERT_FILE")) {
      had_previous_ = true;
      previous_cert_file_ = previous;
    }
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // variable points at it.
  std::ofstream(trust_file_) << ca_.cert_pem;
  setenv("SSL_CERT_FILE", trust_file_.c_str(), 1);
}

}  // namespace orlane::test
