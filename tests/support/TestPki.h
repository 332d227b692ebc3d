// TestPki: certificates made per test run with the OpenSSL API, for the TLS tests
// and the benchmark. A fresh CA (its certificate in CaFile()) issues server
// certificates for chosen names and validity periods; a second, unknown CA issues
// certificates no settings trust. Keys are EC P-256. Files live in a fresh folder
// that every user can read (Dovecot's login processes read nothing of it, its master
// reads the certificate and key as root) and is removed with the object.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

struct TTestCert {
  std::string CertFile;  // PEM: the certificate (and no chain: the CA signs it directly)
  std::string KeyFile;   // PEM: its private key
  std::string Sha256;    // SHA-256 of the certificate's DER, lower-case hex
};

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA certificate to trust (a CA file).
  const std::string& CaFile() const { return FCaFile; }

  struct TIssue {
    std::vector<std::string> Names = {"127.0.0.1", "127.0.0.2", "localhost"};  // DNS names or IP addresses
    long NotBeforeDays = -1;  // from now
    long NotAfterDays = 30;
    bool UnknownCa = false;   // issued by a CA that CaFile() does not hold
    bool SelfSigned = false;
  };
  TTestCert Issue(const TIssue& Options);
  // A certificate for the loopback addresses and "localhost", valid now, from the CA.
  TTestCert Issue() { return Issue(TIssue{}); }

 private:
  std::filesystem::path FDir;
  std::string FCaFile;
  void* FCaKey = nullptr;     // EVP_PKEY*
  void* FCaCert = nullptr;    // X509*
  void* FOtherKey = nullptr;  // the unknown CA
  void* FOtherCert = nullptr;
  int FIssued = 0;
};

}  // namespace testkit
