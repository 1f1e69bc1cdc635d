/*
 * Builds a throwaway certificate authority with OpenSSL and signs server certificates with it. The
 * constructor makes a key, a self-signed certificate and a PEM file in a new temporary folder,
 * which the destructor removes. Both it and `issue` follow the same order: `new_cert` fills in the
 * common fields, then the issuer name and extensions are set, and the signature comes last because
 * it covers all of them. Issuing only reads the CA's key and certificate; the serial counter is
 * the one state that changes, and it is atomic.
 */
#include "testsupport/testCa.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace vclient::testing {
namespace {

// These deleters let the smart pointers free OpenSSL objects on every path, including when `fail`
// throws halfway through a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test CA: " + what); }

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

// Issuer and serial together identify a certificate, so numbers must not repeat. The counter is
// shared by all CAs in the process and atomic because certificates may be issued from several
// threads; the first value handed out is 1001.
long next_serial() {
  static std::atomic<long> serial{1000};
  return ++serial;
}

// Adds one extension written in OpenSSL's configuration syntax. `cert` must already hold its
// public key, as "hash" is computed from it, and `issuer` must already have a subject key
// identifier when "keyid:always" is used. For the CA itself both arguments are the same
// certificate.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("bad extension " + value);
  // The certificate stores its own copy, so the extension made above still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without issuer or extensions, which the caller must add. `key`
// remains the caller's.
CertPtr new_cert(EVP_PKEY* key, const std::string& common_name) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new failed");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial());
  // Starting an hour in the past keeps the certificate valid for a client whose clock runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

std::string key_to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text must be copied before `BIO_free`. The
  // null cipher above leaves the key unencrypted.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string cert_to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Impl {
  KeyPtr key;
  CertPtr cert;
  std::string cert_pem;
  std::filesystem::path dir;
  std::string bundle_path;
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = make_key();
  impl_->cert = new_cert(impl_->key.get(), common_name);
  X509* cert = impl_->cert.get();
  // Issuer equals subject, which together with signing by its own key makes this a self-signed
  // root.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // This has to precede the authority key identifier: "keyid:always" copies the issuer's subject
  // key identifier, here from this same certificate, and fails if there is none yet.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  add_extension(cert, cert, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert, impl_->key.get(), EVP_sha256()) == 0) fail("signing the CA failed");
  impl_->cert_pem = cert_to_pem(cert);

  std::string pattern = (std::filesystem::temp_directory_path() / "vclient-ca-XXXXXX").string();
  // `mkdtemp` replaces the X characters in place, so `pattern` holds the real folder name
  // afterwards.
  if (!::mkdtemp(pattern.data())) fail("mkdtemp failed");
  impl_->dir = pattern;
  impl_->bundle_path = (impl_->dir / "ca.pem").string();
  std::ofstream out(impl_->bundle_path, std::ios::binary | std::ios::trunc);
  out << impl_->cert_pem;
  out.close();
  // Checked after closing, so that an error while flushing the last bytes is caught as well.
  if (!out) fail("cannot write " + impl_->bundle_path);
}

TestCa::~TestCa() {
  // With an error code, a failed removal is ignored; an exception leaving a destructor would end
  // the process.
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

const std::string& TestCa::bundle_path() const { return impl_->bundle_path; }
const std::string& TestCa::cert_pem() const { return impl_->cert_pem; }

ServerCertificate TestCa::issue(const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses) const {
  if (dns_names.empty() && ip_addresses.empty()) fail("a certificate needs a name");
  KeyPtr key = make_key();
  const std::string cn = dns_names.empty() ? ip_addresses.front() : dns_names.front();
  CertPtr cert = new_cert(key.get(), cn);
  // Clients find the signing CA by this name, so it must match the CA's subject exactly.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
  add_extension(cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not with the new `key`, whose public half is already in the
  // certificate.
  if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) fail("signing failed");
  return ServerCertificate{cert_to_pem(cert.get()), key_to_pem(key.get())};
}

}  // namespace vclient::testing
