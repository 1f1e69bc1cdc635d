// Test helper: a certificate authority made at run time, for HTTPS tests on loopback.
//
// A `TestCa` generates its own key and self-signed CA certificate (EC P-256) in a private
// temporary folder, writes the CA certificate as a PEM bundle there (`bundle_path()`, the
// file to hand to `vclient::set_ca_bundle`), and issues server certificates signed by it.
// Everything is removed with the object. Issuing is safe from any thread; the object is
// immutable after construction.
//
//   vclient::testing::TestCa ca;
//   vclient::set_ca_bundle(ca.bundle_path());            // clients trust this CA only
//   auto cert = ca.issue({"localhost"}, {"127.0.0.1"});  // a server certificate for loopback
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vclient::testing {

// A server certificate with its private key, both PEM text.
struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // Makes the CA key and certificate (subject CN = `common_name`) and writes the bundle.
  // Throws std::runtime_error when OpenSSL or the file system fails.
  explicit TestCa(const std::string& common_name = "vclient test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The PEM file holding the CA certificate alone (trust anchor for clients).
  [[nodiscard]] const std::string& bundle_path() const;
  // The CA certificate as PEM text.
  [[nodiscard]] const std::string& cert_pem() const;

  // A server certificate signed by this CA, valid from one hour ago for 30 days, for the
  // given DNS names and IP addresses (subject alternative names; the first DNS name, else
  // the first address, is also the subject CN). Throws std::runtime_error on failure.
  [[nodiscard]] ServerCertificate issue(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) const;

  // The usual loopback certificate: DNS "localhost" and IP "127.0.0.1".
  [[nodiscard]] ServerCertificate issue_loopback() const { return issue({"localhost"}, {"127.0.0.1"}); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vclient::testing
