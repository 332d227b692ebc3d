// ServerStream: the test servers' side of one connection, plain or TLS. The servers
// read and write through it, so that one conversation serves both; TLS can be on from
// the first byte (implicit) or switched on in the conversation (STLS / STARTTLS).
//
// TServerTls holds the server's certificate and key (one SSL context per server).
// Plain connections pay nothing for it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace testkit {

class TServerTls {
 public:
  // Throws std::runtime_error when the files cannot be used.
  TServerTls(const std::string& CertFile, const std::string& KeyFile);
  ~TServerTls();
  TServerTls(const TServerTls&) = delete;
  TServerTls& operator=(const TServerTls&) = delete;
  SSL_CTX* Context() const { return FCtx; }

 private:
  SSL_CTX* FCtx = nullptr;
};

class TServerStream {
 public:
  explicit TServerStream(int Fd) : FFd(Fd) {}
  ~TServerStream();
  TServerStream(const TServerStream&) = delete;
  TServerStream& operator=(const TServerStream&) = delete;

  int Fd() const { return FFd; }
  bool Secure() const { return FSsl != nullptr; }
  // Runs the server handshake (blocking); false when it fails (the client gave up).
  bool Accept(const TServerTls& Tls);
  // Bytes already decrypted and waiting: a poll on Fd() would not see them.
  bool Pending() const;
  // All of Data; false when the peer has gone.
  bool Send(const char* Data, std::size_t Size);
  bool Send(const std::string& Data) { return Send(Data.data(), Data.size()); }
  // Like recv: > 0 bytes, 0 closed, < 0 failed.
  ssize_t Recv(char* Data, std::size_t Size);

 private:
  int FFd;
  SSL* FSsl = nullptr;
};

}  // namespace testkit
