/*
 * TServerTls owns an OpenSSL server context, loaded from a certificate chain file and a PEM key,
 * with TLS 1.2 as the lowest version. TServerStream sends and receives plainly on the socket until
 * Accept attaches an SSL object to it. From then on, Send, Recv and Pending go through TLS. Accept
 * may come after plain exchanges, so one conversation can switch to TLS part-way through.
 */
#include "support/ServerStream.h"

#include "engine/net/Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace testkit {

TServerTls::TServerTls(const std::string& CertFile, const std::string& KeyFile) {
  FCtx = SSL_CTX_new(TLS_server_method());
  if (!FCtx || SSL_CTX_use_certificate_chain_file(FCtx, CertFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(FCtx, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The context is freed here because the destructor never runs when the constructor throws.
    if (FCtx) SSL_CTX_free(FCtx);
    throw std::runtime_error("TServerTls: cannot use " + CertFile);
  }
  SSL_CTX_set_min_proto_version(FCtx, TLS1_2_VERSION);
  SSL_CTX_set_mode(FCtx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_read_ahead(FCtx, 1);  // whole bursts per recv, as servers read
}

TServerTls::~TServerTls() { SSL_CTX_free(FCtx); }

TServerStream::~TServerStream() {
  if (FSsl) SSL_free(FSsl);
}

bool TServerStream::Accept(const TServerTls& Tls) {
  FSsl = SSL_new(Tls.Context());
  if (!FSsl || !AttachSocket(FSsl, FFd)) return false;
  ERR_clear_error();
  // Clearing the error queue before and after each call keeps stale errors from leaking into later
  // calls. A failed handshake frees FSsl, so Secure() reports false again.
  if (SSL_accept(FSsl) != 1) {
    ERR_clear_error();
    SSL_free(FSsl);
    FSsl = nullptr;
    return false;
  }
  return true;
}

bool TServerStream::Pending() const { return FSsl && SSL_has_pending(FSsl) == 1; }

bool TServerStream::Send(const char* Data, std::size_t Size) {
  while (Size > 0) {
    if (FSsl) {
      std::size_t N = 0;
      ERR_clear_error();
      // Data and Size advance by the N bytes actually written, and the loop repeats until nothing
      // is left.
      if (SSL_write_ex(FSsl, Data, Size, &N) != 1) {
        ERR_clear_error();
        return false;
      }
      Data += N;
      Size -= N;
      continue;
    }
    const ssize_t N = ::send(FFd, Data, Size, MSG_NOSIGNAL);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += N;
    Size -= static_cast<std::size_t>(N);
  }
  return true;
}

ssize_t TServerStream::Recv(char* Data, std::size_t Size) {
  if (!FSsl) return ::recv(FFd, Data, Size, 0);
  std::size_t N = 0;
  ERR_clear_error();
  if (SSL_read_ex(FSsl, Data, Size, &N) == 1) return static_cast<ssize_t>(N);
  const int Err = SSL_get_error(FSsl, 0);
  ERR_clear_error();
  // A clean TLS close from the peer (SSL_ERROR_ZERO_RETURN) becomes 0, like recv's end of stream.
  // Every other failure becomes -1.
  return Err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

}  // namespace testkit
