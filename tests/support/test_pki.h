#pragma once
// Throw-away certificates for TLS tests: a CA and server certificates it signs, all made in
// memory with fresh P-256 keys. Make clients trust the CA with Trust().

#include <string>
#include <vector>

namespace orlane::test {

struct KeyAndCertificate {
  std::string key_pem;
  std::string cert_pem;
};

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CertPem() const { return ca_.cert_pem; }

  // A server certificate for the given names; entries that parse as IP addresses become IP
  // subject alternative names, the others DNS names.
  KeyAndCertificate IssueServer(const std::vector<std::string>& names) const;

  // Writes the CA certificate to a temporary file and points SSL_CERT_FILE at it, so clients
  // created afterwards trust this CA (besides the system store). Undone when the object is destroyed.
  void Trust();

 private:
  KeyAndCertificate ca_;
  std::string trust_file_;
  std::string previous_cert_file_;
  bool had_previous_ = false;
};

}  // namespace orlane::test
