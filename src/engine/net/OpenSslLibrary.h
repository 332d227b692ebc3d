// OpenSslLibrary: OpenSSL (libssl and libcrypto), loaded the first time a connection
// turns to TLS. Linked into every program it would be mapped and relocated in each
// scan, some 1.4 MB of memory, though a site whose mailboxes and internal server all
// speak plain never uses it.
//
// Tls.cpp calls OpenSSL only through OpenSsl(): OpenSsl().SSL_new(...). OpenSSL's
// function-like macros (SSL_CTX_set_mode, BIO_set_retry_read, ...) work the same way,
// since they expand to the functions listed here (SSL_CTX_ctrl, BIO_set_flags, ...).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#define TORVANE_OPENSSL_FUNCTIONS(F)                                                                           \
  F(BIO_clear_flags) F(BIO_get_data) F(BIO_get_new_index) F(BIO_meth_new) F(BIO_meth_set_create)             \
  F(BIO_meth_set_ctrl) F(BIO_meth_set_read_ex) F(BIO_meth_set_write_ex) F(BIO_new) F(BIO_set_data)           \
  F(BIO_set_flags) F(BIO_set_init) F(CRYPTO_get_ex_new_index) F(ERR_clear_error) F(ERR_error_string_n)       \
  F(ERR_get_error) F(ERR_reason_error_string) F(EVP_sha256) F(SSL_CIPHER_get_name) F(SSL_CTX_ctrl)            \
  F(SSL_CTX_free) F(SSL_CTX_load_verify_locations) F(SSL_CTX_new) F(SSL_CTX_sess_set_new_cb)                  \
  F(SSL_CTX_set_ciphersuites) F(SSL_CTX_set_default_verify_paths) F(SSL_SESSION_free) F(SSL_connect)          \
  F(SSL_ctrl) F(SSL_free) F(SSL_get0_param) F(SSL_get0_peer_certificate) F(SSL_get_current_cipher)            \
  F(SSL_get_error) F(SSL_get_ex_data) F(SSL_get_ex_data_X509_STORE_CTX_idx) F(SSL_get_version) F(SSL_new)     \
  F(SSL_read_ex) F(SSL_session_reused) F(SSL_set1_host) F(SSL_set_bio) F(SSL_set_ex_data) F(SSL_set_session) \
  F(SSL_set_verify) F(SSL_shutdown) F(SSL_write_ex) F(TLS_client_method) F(X509_NAME_oneline)                \
  F(X509_STORE_CTX_get_error) F(X509_STORE_CTX_get_error_depth) F(X509_STORE_CTX_get_ex_data)                 \
  F(X509_VERIFY_PARAM_set1_ip_asc) F(X509_VERIFY_PARAM_set_hostflags) F(X509_digest) F(X509_get_issuer_name)  \
  F(X509_get_subject_name) F(X509_verify_cert_error_string) F(OPENSSL_thread_stop)

struct TOpenSslApi {
#define TORVANE_OPENSSL_MEMBER(Name) decltype(&::Name) Name;
  TORVANE_OPENSSL_FUNCTIONS(TORVANE_OPENSSL_MEMBER)
#undef TORVANE_OPENSSL_MEMBER
};

// OpenSSL's functions, loaded once per process. Raises ETlsError naming the library and
// the loader's reason when it cannot be loaded.
const TOpenSslApi& OpenSsl();
// True once OpenSsl() has loaded the library in this process (for tests and the
// benchmark's memory figures).
bool OpenSslLoaded() noexcept;
