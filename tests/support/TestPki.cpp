/*
 * Builds a throwaway certificate authority for TLS tests: a temporary folder holding a self-signed
 * test CA written to ca.pem, plus a second self-signed CA that stays in memory only. Issue then
 * makes a server key and certificate signed by either CA or by itself, writes both as PEM files
 * numbered per call and returns their paths with the certificate's SHA-256 fingerprint. The CA
 * keys and certificates live until destruction, which frees them and removes the folder with every
 * issued file.
 */
#include "support/TestPki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace testkit {

namespace fs = std::filesystem;

namespace {

// Each call makes a new P-256 EC key; the caller frees it with EVP_PKEY_free.
EVP_PKEY* NewKey() {
  EVP_PKEY* Key = EVP_EC_gen("P-256");
  if (!Key) throw std::runtime_error("TestPki: cannot make a key");
  return Key;
}

// Names that parse as IPv4 or IPv6 literals become IP entries in the certificate, others DNS
// entries.
bool IsAddress(const std::string& Name) {
  unsigned char Buf[16];
  return ::inet_pton(AF_INET, Name.c_str(), Buf) == 1 || ::inet_pton(AF_INET6, Name.c_str(), Buf) == 1;
}

void AddExt(X509* Cert, X509* Issuer, int Nid, const std::string& Value) {
  X509V3_CTX Ctx;
  X509V3_set_ctx_nodb(&Ctx);
  X509V3_set_ctx(&Ctx, Issuer, Cert, nullptr, nullptr, 0);
  // The context names the issuer, so extensions such as the subject key identifier are computed
  // from the right certificates; X509_add_ext stores a copy, which is why Ext is freed afterwards.
  X509_EXTENSION* Ext = X509V3_EXT_conf_nid(nullptr, &Ctx, Nid, Value.c_str());
  if (!Ext || X509_add_ext(Cert, Ext, -1) != 1) throw std::runtime_error("TestPki: cannot add an extension");
  X509_EXTENSION_free(Ext);
}

// A certificate for Key with subject CN=Cn, signed by IssuerKey (IssuerCert null: itself).
X509* MakeCert(EVP_PKEY* Key, const std::string& Cn, X509* IssuerCert, EVP_PKEY* IssuerKey, long FromDays,
               long ToDays, bool Ca, const std::vector<std::string>& Names, long Serial) {
  X509* Cert = X509_new();
  // Version value 2 means an X.509 v3 certificate, the version that carries extensions.
  X509_set_version(Cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Cert), Serial);
  // Validity is given in days relative to now; the CAs use -1 so they are already valid a day
  // back, and 365 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(Cert), FromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(Cert), ToDays * 86400);
  X509_set_pubkey(Cert, Key);
  X509_NAME* Name = X509_get_subject_name(Cert);
  X509_NAME_add_entry_by_txt(Name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Torvane tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(Cn.c_str()), -1, -1, 0);
  // With no issuer the certificate's own subject is its issuer name and it is its own issuer
  // context: self-signed.
  X509_set_issuer_name(Cert, IssuerCert ? X509_get_subject_name(IssuerCert) : Name);
  X509* Issuer = IssuerCert ? IssuerCert : Cert;
  // CA certificates get a critical CA:TRUE and may sign certificates and CRLs; leaf certificates
  // get CA:FALSE and serverAuth.
  if (Ca) {
    AddExt(Cert, Issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(Cert, Issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(Cert, Issuer, NID_basic_constraints, "CA:FALSE");
    AddExt(Cert, Issuer, NID_ext_key_usage, "serverAuth");
  }
  AddExt(Cert, Issuer, NID_subject_key_identifier, "hash");
  if (!Names.empty()) {
    std::string San;
    for (const auto& N : Names) San += (San.empty() ? "" : ",") + std::string(IsAddress(N) ? "IP:" : "DNS:") + N;
    AddExt(Cert, Issuer, NID_subject_alt_name, San);
  }
  if (X509_sign(Cert, IssuerKey, EVP_sha256()) == 0) throw std::runtime_error("TestPki: cannot sign");
  return Cert;
}

void WritePem(const fs::path& Path, X509* Cert, EVP_PKEY* Key) {
  FILE* F = std::fopen(Path.c_str(), "w");
  if (!F) throw std::runtime_error("TestPki: cannot write " + Path.string());
  // Writes the certificate when one is given, otherwise the private key without encryption.
  const bool Ok = Cert ? PEM_write_X509(F, Cert) == 1
                       : PEM_write_PrivateKey(F, Key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(F);
  if (!Ok) throw std::runtime_error("TestPki: cannot write " + Path.string());
  ::chmod(Path.c_str(), 0644);
}

}  // namespace

TestPki::TestPki() {
  std::string Templ = "/tmp/torvane-pki.XXXXXX";
  if (!::mkdtemp(Templ.data())) throw std::runtime_error("TestPki: mkdtemp failed");
  FDir = Templ;
  ::chmod(FDir.c_str(), 0755);
  auto* CaKey = NewKey();
  FCaKey = CaKey;
  // Both CAs use serial 1; issued certificates get 100 plus their number, so they never clash with
  // a CA's.
  FCaCert = MakeCert(CaKey, "Torvane Test CA", nullptr, CaKey, -1, 365, true, {}, 1);
  auto* OtherKey = NewKey();
  FOtherKey = OtherKey;
  // The second CA is not written to ca.pem, so certificates it signs chain to nothing a client
  // trusting only ca.pem knows.
  FOtherCert = MakeCert(OtherKey, "Unknown Test CA", nullptr, OtherKey, -1, 365, true, {}, 1);
  FCaFile = (FDir / "ca.pem").string();
  WritePem(FCaFile, static_cast<X509*>(FCaCert), nullptr);
}

TestPki::~TestPki() {
  X509_free(static_cast<X509*>(FCaCert));
  X509_free(static_cast<X509*>(FOtherCert));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(FCaKey));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(FOtherKey));
  std::error_code Ec;
  fs::remove_all(FDir, Ec);
}

TTestCert TestPki::Issue(const TIssue& Options) {
  // N numbers both the file names and the serial, so every call writes its own pair of files.
  const int N = ++FIssued;
  EVP_PKEY* Key = NewKey();
  X509* IssuerCert = static_cast<X509*>(Options.UnknownCa ? FOtherCert : FCaCert);
  EVP_PKEY* IssuerKey = static_cast<EVP_PKEY*>(Options.UnknownCa ? FOtherKey : FCaKey);
  // SelfSigned overrides UnknownCa: the new key signs its own certificate.
  if (Options.SelfSigned) {
    IssuerCert = nullptr;
    IssuerKey = Key;
  }
  const std::string Cn = Options.Names.empty() ? "server" : Options.Names.front();
  X509* Cert = MakeCert(Key, Cn, IssuerCert, IssuerKey, Options.NotBeforeDays, Options.NotAfterDays, false,
                        Options.Names, 100 + N);
  TTestCert Out;
  Out.CertFile = (FDir / ("server" + std::to_string(N) + ".pem")).string();
  Out.KeyFile = (FDir / ("server" + std::to_string(N) + ".key")).string();
  WritePem(Out.CertFile, Cert, nullptr);
  WritePem(Out.KeyFile, nullptr, Key);
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  X509_digest(Cert, EVP_sha256(), Digest, &Length);
  static const char Hex[] = "0123456789abcdef";
  // Two lowercase hex digits per digest byte, high nibble first: a byte 0xAB gives "ab".
  for (unsigned int K = 0; K < Length; ++K) Out.Sha256.append({Hex[Digest[K] >> 4], Hex[Digest[K] & 15]});
  X509_free(Cert);
  EVP_PKEY_free(Key);
  return Out;
}

}  // namespace testkit
