// TTlsSession: TLS client on a non-blocking socket with Torvane's certificate rules
// (see Tls.h).
#include "engine/net/Tls.h"
#include "engine/net/OpenSslLibrary.h"

#include "config/TransportSettings.h"
#include "platform/FileIo.h"
#include "platform/Hex.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct TCtxFree {
  // Deleter for the shared context pointer: the last session or map entry holding a context frees
  // it through the loaded library.
  void operator()(SSL_CTX* C) const noexcept { OpenSsl().SSL_CTX_free(C); }
};
using TCtxPtr = std::shared_ptr<SSL_CTX>;

// Maps a setting prefix to the name of its server setting, for reasons such as a name mismatch:
// "SMTP" gives "ExchangeServer", "Pop3" gives "Pop3Server".
std::string ServerSetting(const std::string& Prefix) { return Prefix == "SMTP" ? "ExchangeServer" : Prefix + "Server"; }
std::string PortSetting(const std::string& Prefix) { return Prefix + "Port"; }

// The reason of the newest OpenSSL error of this thread (and clears the queue).
std::string OpenSslReason() {
  // Drains the whole error queue and keeps only the newest code, so the next operation on this
  // thread starts with an empty queue.
  unsigned long Last = 0;
  for (unsigned long E; (E = OpenSsl().ERR_get_error()) != 0;) Last = E;
  // With no OpenSSL error, the socket's errno explains the failure; with errno also zero, the text
  // is "connection closed", which Read matches exactly to report a closed peer.
  if (Last == 0) return errno ? platform::ReasonText(errno) : "connection closed";
  const char* Reason = OpenSsl().ERR_reason_error_string(Last);
  if (Reason) return Reason;
  char Buf[256];
  OpenSsl().ERR_error_string_n(Last, Buf, sizeof Buf);
  return Buf;
}

// SHA-256 of the certificate's DER in hex: lower case, or upper case with colons
// between the bytes (as certificate viewers show it); "" when it cannot be computed.
std::string CertSha256(X509* Cert, bool Colons) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  // X509_digest returns 1 on success; any other result yields "", which Judge treats as a failure.
  if (OpenSsl().X509_digest(Cert, OpenSsl().EVP_sha256(), Digest, &Length) != 1) return "";
  // A SHA-256 digest is 32 bytes, so this gives 64 lower-case digits, or with colons 64 digits
  // plus 31 separators, 95 characters in all.
  return platform::HexEncode(std::string_view(reinterpret_cast<const char*>(Digest), Length),
                             Colons ? platform::THexCase::Upper : platform::THexCase::Lower, Colons ? ':' : '\0');
}

bool IsAddress(const std::string& Host) {
  // The buffer is as large as an IPv6 address, so it holds either family's result.
  unsigned char Buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, Host.c_str(), Buf) == 1 || ::inet_pton(AF_INET6, Host.c_str(), Buf) == 1;
}

// Shared contexts, one per trust store (the system store or a CA file as it is now).
std::mutex ContextsLock;
// Keyed by "system" or by the CA file key built in ContextFor; entries are shared pointers, so a
// context outlives its entry while sessions still hold it.
std::map<std::string, TCtxPtr> Contexts;

// Kept sessions for resumption, by host, port and every setting that judged them.
// Made on first use, after OpenSSL has started, so that it is freed before OpenSSL's
// own clean-up at exit.
struct TSessionCache {
  std::mutex Lock;
  std::map<std::string, SSL_SESSION*> Sessions;
  ~TSessionCache() {
    // Each kept session holds one reference taken in OnNewSession; it is released here.
    for (auto& Entry : Sessions) OpenSsl().SSL_SESSION_free(Entry.second);
  }
};
TSessionCache& KeptSessions() {
  static TSessionCache Cache;
  return Cache;
}
// At most this many sessions are kept; Keep evicts one when a new key would exceed it.
constexpr std::size_t MaxKept = 64;

int ImplIndex() {
  // One ex-data slot per process, allocated on first use, through which callbacks find the TImpl
  // behind an SSL.
  static const int Index = OpenSsl().SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return Index;
}

// The socket under TLS: like OpenSSL's own socket BIO, but writes use send with
// MSG_NOSIGNAL, so that a peer that closes while TLS writes gives an error instead of
// a SIGPIPE that would end the whole program.
int BioWrite(BIO* B, const char* Data, std::size_t Size, std::size_t* Written) {
  // The descriptor was stored as a pointer-sized integer by AttachSocket.
  const int Fd = static_cast<int>(reinterpret_cast<std::intptr_t>(OpenSsl().BIO_get_data(B)));
  OpenSsl().BIO_clear_retry_flags(B);
  for (;;) {
    const ssize_t N = ::send(Fd, Data, Size, MSG_NOSIGNAL);
    if (N >= 0) {
      *Written = static_cast<std::size_t>(N);
      return 1;
    }
    if (errno == EINTR) continue;
    // Setting the retry flag makes SSL_get_error report WANT_WRITE; any other error returns 0 with
    // errno left for OpenSslReason.
    if (errno == EAGAIN || errno == EWOULDBLOCK) OpenSsl().BIO_set_retry_write(B);
    return 0;
  }
}

int BioRead(BIO* B, char* Data, std::size_t Size, std::size_t* Read) {
  const int Fd = static_cast<int>(reinterpret_cast<std::intptr_t>(OpenSsl().BIO_get_data(B)));
  OpenSsl().BIO_clear_retry_flags(B);
  for (;;) {
    const ssize_t N = ::recv(Fd, Data, Size, 0);
    if (N > 0) {
      *Read = static_cast<std::size_t>(N);
      return 1;
    }
    if (N < 0 && errno == EINTR) continue;
    // A return of 0 with no retry flag tells OpenSSL the stream ended, or failed with errno set.
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) OpenSsl().BIO_set_retry_read(B);
    return 0;  // end of stream, or an error in errno
  }
}

// Flush succeeds because send keeps no buffer of its own; every other control command is reported
// as unsupported with 0.
long BioCtrl(BIO*, int Command, long, void*) { return Command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* B) {
  // OpenSSL only reads or writes through a BIO marked initialised.
  OpenSsl().BIO_set_init(B, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const Method = [] {
    // A fresh type index is combined with the source/sink flag; if creation fails, AttachSocket
    // returns false.
    BIO_METHOD* M = OpenSsl().BIO_meth_new(OpenSsl().BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "torvane socket");
    if (M) {
      OpenSsl().BIO_meth_set_write_ex(M, BioWrite);
      OpenSsl().BIO_meth_set_read_ex(M, BioRead);
      OpenSsl().BIO_meth_set_ctrl(M, BioCtrl);
      OpenSsl().BIO_meth_set_create(M, BioCreate);
    }
    return M;
  }();
  return Method;
}

}  // namespace

bool AttachSocket(SSL* Ssl, int Fd) {
  const BIO_METHOD* Method = SocketMethod();
  BIO* Bio = Method ? OpenSsl().BIO_new(Method) : nullptr;
  if (!Bio) return false;
  OpenSsl().BIO_set_data(Bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(Fd)));
  // The one BIO serves both directions; after this the SSL owns it and frees it with itself.
  OpenSsl().SSL_set_bio(Ssl, Bio, Bio);
  return true;
}

struct TTlsSession::TImpl {
  TTlsOptions Options;
  std::string SessionKey;
  TCtxPtr Ctx;
  SSL* Ssl = nullptr;
  // Set by Judge once the certificate passes; until then new sessions wait in Pending rather than
  // entering the cache.
  bool Passed = false;
  SSL_SESSION* Pending = nullptr;  // a session that arrived before the certificate passed
  struct TCertError {
    int Depth;
    int Code;
  };
  // Every verification error OnVerify saw, up to 32, with its chain depth (0 is the server's own
  // certificate).
  std::vector<TCertError> Errors;

  ~TImpl() {
    if (Pending) OpenSsl().SSL_SESSION_free(Pending);
    if (Ssl) OpenSsl().SSL_free(Ssl);
  }

  [[noreturn]] void Fail(const std::string& Text) const { throw ETlsError(Text); }
  void Keep(SSL_SESSION* Session);
  void Judge();
  static TCtxPtr ContextFor(const TTlsOptions& Options);
  static int OnVerify(int Ok, X509_STORE_CTX* Store);
  static int OnNewSession(SSL* Ssl, SSL_SESSION* Session);
};

int TTlsSession::TImpl::OnVerify(int Ok, X509_STORE_CTX* Store) {
  if (!Ok) {
    // The SSL is found through the store's ex data, then the TImpl through the slot set in the
    // constructor; either may be null.
    auto* Ssl = static_cast<SSL*>(OpenSsl().X509_STORE_CTX_get_ex_data(Store, OpenSsl().SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* Self = Ssl ? static_cast<TImpl*>(OpenSsl().SSL_get_ex_data(Ssl, ImplIndex())) : nullptr;
    if (Self && Self->Errors.size() < 32)
      Self->Errors.push_back({OpenSsl().X509_STORE_CTX_get_error_depth(Store), OpenSsl().X509_STORE_CTX_get_error(Store)});
  }
  // Returning 1 keeps the handshake going despite errors, so Judge can choose the most useful
  // reason.
  return 1;  // judged once the handshake is complete, with every error known
}

int TTlsSession::TImpl::OnNewSession(SSL* Ssl, SSL_SESSION* Session) {
  auto* Self = static_cast<TImpl*>(OpenSsl().SSL_get_ex_data(Ssl, ImplIndex()));
  // Returning 0 leaves the session's reference with OpenSSL; this happens once the destructor has
  // cleared the slot.
  if (!Self) return 0;
  if (Self->Passed) {
    Self->Keep(Session);
  } else {
    // Only the newest pending session is kept; an earlier one is released.
    if (Self->Pending) OpenSsl().SSL_SESSION_free(Self->Pending);
    Self->Pending = Session;
  }
  return 1;  // the reference is ours now
}

void TTlsSession::TImpl::Keep(SSL_SESSION* Session) {
  TSessionCache& Cache = KeptSessions();
  std::lock_guard Lock(Cache.Lock);
  auto& Sessions = Cache.Sessions;
  // Key example: host mail.example.com, port 995, check on, no CA file, no pin gives
  // "mail.example.com|995|v||".
  auto It = Sessions.find(SessionKey);
  if (It != Sessions.end()) {
    // A newer session for the same key replaces the old one, whose reference is released.
    OpenSsl().SSL_SESSION_free(It->second);
    It->second = Session;
    return;
  }
  if (Sessions.size() >= MaxKept) {
    // When full, the entry first in key order is evicted, not necessarily the oldest.
    OpenSsl().SSL_SESSION_free(Sessions.begin()->second);
    Sessions.erase(Sessions.begin());
  }
  Sessions.emplace(SessionKey, Session);
}

TCtxPtr TTlsSession::TImpl::ContextFor(const TTlsOptions& Options) {
  std::string Key = "system";
  if (!Options.CAFile.empty()) {
    struct stat St {};
    // The file is stat'ed before the lock so a missing file fails with the system's reason.
    if (::stat(Options.CAFile.c_str(), &St) != 0)
      throw ETlsError("Cannot read " + Options.SettingPrefix + "CAFile " + Options.CAFile + ": " +
                      platform::ReasonText(errno));
    // Inode, size and modification time are part of the key, so a replaced or edited CA file gets
    // a fresh context rather than the old trust store.
    Key = "file:" + Options.CAFile + ":" + std::to_string(St.st_ino) + ":" + std::to_string(St.st_size) + ":" +
          std::to_string(St.st_mtim.tv_sec) + "." + std::to_string(St.st_mtim.tv_nsec);
  }
  std::lock_guard Lock(ContextsLock);
  if (auto It = Contexts.find(Key); It != Contexts.end()) return It->second;

  // Clearing first makes OpenSslReason report this context's failure, not an older one.
  OpenSsl().ERR_clear_error();
  TCtxPtr Ctx(OpenSsl().SSL_CTX_new(OpenSsl().TLS_client_method()), TCtxFree());
  if (!Ctx) throw ETlsError("Cannot set up TLS: " + OpenSslReason());
  // SSL_CTX_set_min_proto_version expands to SSL_CTX_ctrl, which is why only the latter is
  // resolved.
  OpenSsl().SSL_CTX_set_min_proto_version(Ctx.get(), TLS1_2_VERSION);
  // Partial writes let Write return fewer bytes than asked; a moving buffer lets a retried write
  // pass a different pointer to the same data.
  OpenSsl().SSL_CTX_set_mode(Ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  OpenSsl().SSL_CTX_set_read_ahead(Ctx.get(), 1);  // one recv per burst instead of two per record
  // TLS 1.3 suites, AES-128-GCM first (as most clients offer them): ample strength, and
  // cheaper than AES-256 per byte and per handshake (its key schedule uses SHA-256).
  if (OpenSsl().SSL_CTX_set_ciphersuites(Ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
    throw ETlsError("Cannot set up TLS: " + OpenSslReason());
  // OpenSSL keeps no client sessions itself; each one reaches OnNewSession and is cached in
  // KeptSessions.
  OpenSsl().SSL_CTX_set_session_cache_mode(Ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  OpenSsl().SSL_CTX_sess_set_new_cb(Ctx.get(), &TImpl::OnNewSession);
  if (Options.CAFile.empty()) {
    if (OpenSsl().SSL_CTX_set_default_verify_paths(Ctx.get()) != 1)
      throw ETlsError("Cannot load the system's trusted certificates: " + OpenSslReason());
  } else if (OpenSsl().SSL_CTX_load_verify_locations(Ctx.get(), Options.CAFile.c_str(), nullptr) != 1) {
    throw ETlsError("Cannot read " + Options.SettingPrefix + "CAFile " + Options.CAFile + ": " + OpenSslReason());
  }
  // Past 16 trust stores the map is emptied; contexts still in use survive through their sessions'
  // pointers.
  if (Contexts.size() >= 16) Contexts.clear();
  Contexts.emplace(Key, Ctx);
  return Ctx;
}

TTlsSession::TTlsSession(int Fd, const TTlsOptions& Options) : FImpl(std::make_unique<TImpl>()) {
  TImpl& I = *FImpl;
  I.Options = Options;
  // The context is found or built first, so an unreadable CA file fails before any SSL object
  // exists.
  I.Ctx = TImpl::ContextFor(Options);
  I.SessionKey = Options.Host + "|" + std::to_string(Options.Port) + "|" + (Options.VerifyCert ? "v" : "-") + "|" +
                 Options.CAFile + "|" + Options.CertSHA256;
  OpenSsl().ERR_clear_error();
  I.Ssl = OpenSsl().SSL_new(I.Ctx.get());
  if (!I.Ssl || !AttachSocket(I.Ssl, Fd)) throw ETlsError("Cannot set up TLS: " + OpenSslReason());
  // The slot must be set before the handshake, since OnVerify and OnNewSession find this TImpl
  // through it.
  OpenSsl().SSL_set_ex_data(I.Ssl, ImplIndex(), &I);
  OpenSsl().SSL_set_verify(I.Ssl, SSL_VERIFY_PEER, &TImpl::OnVerify);
  X509_VERIFY_PARAM* Param = OpenSsl().SSL_get0_param(I.Ssl);
  // An address literal is checked against the certificate's IP entries and gets no SNI; a name
  // gets both hostname checking and SNI.
  if (IsAddress(Options.Host)) {
    if (OpenSsl().X509_VERIFY_PARAM_set1_ip_asc(Param, Options.Host.c_str()) != 1)
      throw ETlsError("Cannot set up TLS for " + Options.Host + ": " + OpenSslReason());
  } else {
    // Wildcards must cover a whole label: "*.example.com" matches, "mail*.example.com" does not.
    OpenSsl().X509_VERIFY_PARAM_set_hostflags(Param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (OpenSsl().SSL_set1_host(I.Ssl, Options.Host.c_str()) != 1 || OpenSsl().SSL_set_tlsext_host_name(I.Ssl, Options.Host.c_str()) != 1)
      throw ETlsError("Cannot set up TLS for " + Options.Host + ": " + OpenSslReason());
  }
  TSessionCache& Cache = KeptSessions();
  std::lock_guard Lock(Cache.Lock);
  // Under the cache lock the entry cannot be freed meanwhile; SSL_set_session takes its own
  // reference, so the cached one stays valid.
  if (auto It = Cache.Sessions.find(I.SessionKey); It != Cache.Sessions.end()) OpenSsl().SSL_set_session(I.Ssl, It->second);
}

TTlsSession::~TTlsSession() {
  // The slot is cleared before TImpl's destructor frees the SSL, so any callback during that free
  // finds null instead of a half-destroyed TImpl.
  if (FImpl->Ssl) OpenSsl().SSL_set_ex_data(FImpl->Ssl, ImplIndex(), nullptr);
}

TTlsSession::TWant TTlsSession::Handshake() {
  TImpl& I = *FImpl;
  OpenSsl().ERR_clear_error();
  // errno is zeroed so OpenSslReason's fallback reflects only this call.
  errno = 0;
  const int Rc = OpenSsl().SSL_connect(I.Ssl);
  if (Rc == 1) {
    // The handshake counts as complete only once Judge has accepted the certificate; Judge throws
    // otherwise.
    I.Judge();
    return TWant::Nothing;
  }
  const int Err = OpenSsl().SSL_get_error(I.Ssl, Rc);
  if (Err == SSL_ERROR_WANT_READ) return TWant::Read;
  if (Err == SSL_ERROR_WANT_WRITE) return TWant::Write;
  const std::string Reason = OpenSslReason();
  const std::string& P = I.Options.SettingPrefix;
  std::string Fix;
  // Known OpenSSL reason texts add a hint: a plain-text reply parses as a wrong version or bad
  // length, and an old server as a protocol version failure.
  if (Reason.find("wrong version number") != std::string::npos || Reason.find("packet length") != std::string::npos)
    Fix = ": the server does not speak TLS there; check " + P + "Security and " + PortSetting(P);
  else if (Reason.find("unsupported protocol") != std::string::npos ||
           Reason.find("protocol version") != std::string::npos)
    Fix = ": the server offers only TLS older than 1.2";
  I.Fail("TLS handshake failed (" + Reason + ")" + Fix);
}

void TTlsSession::TImpl::Judge() {
  const std::string& P = Options.SettingPrefix;
  const std::string Cert = "certificate for " + Options.Host;
  // The certificate is borrowed, not referenced, so it is not freed here.
  X509* Leaf = OpenSsl().SSL_get0_peer_certificate(Ssl);
  if (!Leaf) Fail("Sent no certificate in the TLS handshake");

  const std::string Pin = CertSha256(Leaf, false);
  if (Pin.empty()) Fail(Cert + ": cannot compute its SHA-256");
  const std::string CAFile = Options.CAFileSetting.empty() ? P + "CAFile" : Options.CAFileSetting;
  const std::string PinName = Options.PinSetting.empty() ? P + "CertSHA256" : Options.PinSetting;
  const std::string Shown = CertSha256(Leaf, true);
  // Refusals a pin can cure carry the certificate's fingerprint for the user to compare.
  auto Refuse = [&](const std::string& Text) { throw ETlsError(Text, Shown); };
  // The pin is checked first and whether or not verification is on; a mismatch carries the
  // fingerprint.
  if (!Options.CertSHA256.empty() && Pin != Options.CertSHA256)
    Refuse(Cert + " does not match " + PinName + " (the server's is " + Pin + "): check " + PinName);

  if (Options.VerifyCert) {
    // A resumed session was judged by these same settings when it was first made.
    int Name = 0, Time = 0, Trust = 0, Other = 0;
    // For each error class the code to report is chosen: the last name error, a leaf time error
    // over a chain one, else the first trust and first other error.
    for (const auto& E : Errors) {
      switch (E.Code) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: Name = E.Code; break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
          if (E.Depth == 0 || !Time) Time = E.Code;
          break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
          if (!Trust) Trust = E.Code;
          break;
        default:
          if (!Other) Other = E.Code;
      }
    }
    if (Name) {
      char Subject[256] = "";
      OpenSsl().X509_NAME_oneline(OpenSsl().X509_get_subject_name(Leaf), Subject, sizeof Subject);
      Fail(Cert + " is for another name (subject " + Subject + "): set " + ServerSetting(P) +
           " to a name the certificate holds");
    }
    if (Time)
      Fail(Cert + " is not valid now (" + OpenSsl().X509_verify_cert_error_string(Time) +
           "): the server's certificate must be renewed");
    // An untrusted issuer is forgiven only when a pin is set, which by now has matched.
    if (Trust && Options.CertSHA256.empty()) {
      const std::string Why = Trust == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || Trust == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
                                  ? "self-signed"
                                  : "unknown CA";
      Refuse(Cert + " not trusted (" + Why + "): set " + CAFile + " or " + PinName + " (the server's SHA-256 is " +
             Shown + ")");
    }
    // Any other verification error is refused even with a matching pin.
    if (Other)
      Refuse(Cert + " not valid (" + OpenSsl().X509_verify_cert_error_string(Other) + "): set " + CAFile + " or " +
             PinName + " (the server's SHA-256 is " + Shown + ")");
  }
  Passed = true;
  // Sessions that arrived during the handshake are cached only now that the certificate passed.
  if (Pending) {
    Keep(Pending);
    Pending = nullptr;
  }
}

std::size_t TTlsSession::Read(char* Data, std::size_t Size, TWant& Want) {
  Want = TWant::Nothing;
  OpenSsl().ERR_clear_error();
  errno = 0;
  std::size_t Got = 0;
  const int Rc = OpenSsl().SSL_read_ex(FImpl->Ssl, Data, Size, &Got);
  if (Rc == 1) return Got;
  const int Err = OpenSsl().SSL_get_error(FImpl->Ssl, Rc);
  // Want tells the caller which readiness to wait for before calling Read again; the return is 0.
  if (Err == SSL_ERROR_WANT_READ) Want = TWant::Read;
  else if (Err == SSL_ERROR_WANT_WRITE) Want = TWant::Write;
  else if (Err == SSL_ERROR_ZERO_RETURN) throw ENetError("Connection closed by peer", ENetError::TKind::Closed);
  else {
    const std::string Reason = OpenSslReason();
    // A peer closing the socket without a TLS close alert shows as "unexpected eof" or, with no
    // error queued, the fallback text; both count as a close.
    if (Reason.find("unexpected eof") != std::string::npos || Reason == "connection closed")
      throw ENetError("Connection closed by peer", ENetError::TKind::Closed);
    throw ENetError("Connection lost: " + Reason);
  }
  return 0;
}

std::size_t TTlsSession::Write(const char* Data, std::size_t Size, TWant& Want) {
  Want = TWant::Nothing;
  OpenSsl().ERR_clear_error();
  errno = 0;
  std::size_t Put = 0;
  const int Rc = OpenSsl().SSL_write_ex(FImpl->Ssl, Data, Size, &Put);
  if (Rc == 1) return Put;
  const int Err = OpenSsl().SSL_get_error(FImpl->Ssl, Rc);
  if (Err == SSL_ERROR_WANT_READ) Want = TWant::Read;
  else if (Err == SSL_ERROR_WANT_WRITE) Want = TWant::Write;
  else throw ENetError("Connection lost: " + OpenSslReason());
  return 0;
}

void TTlsSession::Shutdown() noexcept {
  OpenSsl().ERR_clear_error();
  // The result is ignored: the close alert is sent if possible without waiting, and the queue is
  // cleared again so this leaves no error for the thread's next call.
  OpenSsl().SSL_shutdown(FImpl->Ssl);
  OpenSsl().ERR_clear_error();
}

TTlsInfo TTlsSession::Info() const {
  TTlsInfo Info;
  SSL* Ssl = FImpl->Ssl;
  Info.Protocol = OpenSsl().SSL_get_version(Ssl);
  if (const char* C = OpenSsl().SSL_CIPHER_get_name(OpenSsl().SSL_get_current_cipher(Ssl))) Info.Cipher = C;
  Info.Resumed = OpenSsl().SSL_session_reused(Ssl) == 1;
  if (X509* Leaf = OpenSsl().SSL_get0_peer_certificate(Ssl)) {
    // The buffer is reused for the issuer; X509_NAME_oneline writes a full string each time.
    char Buf[256] = "";
    OpenSsl().X509_NAME_oneline(OpenSsl().X509_get_subject_name(Leaf), Buf, sizeof Buf);
    Info.Subject = Buf;
    OpenSsl().X509_NAME_oneline(OpenSsl().X509_get_issuer_name(Leaf), Buf, sizeof Buf);
    Info.Issuer = Buf;
    Info.CertSHA256 = CertSha256(Leaf, true);
  }
  return Info;
}

TTlsOptions TlsOptionsOf(const TTransportSettings& Settings) {
  // Host and Port stay empty and 0 for the caller to fill.
  TTlsOptions Options;
  Options.VerifyCert = Settings.VerifyCert;
  Options.CAFile = Settings.CAFile;
  Options.CertSHA256 = Settings.CertSHA256;
  Options.SettingPrefix = Settings.Prefix;
  return Options;
}

std::string TlsSummary(const TTlsInfo& Info) {
  return "TLS: " + Info.Protocol + " " + Info.Cipher + ", certificate " + Info.Subject + " issued by " + Info.Issuer +
         ", SHA-256 " + Info.CertSHA256 + (Info.Resumed ? ", resumed" : "");
}

void ReleaseTlsThreadState() noexcept {
  // Checking OpenSslLoaded first keeps a thread that never used TLS from loading the library just
  // to release it.
  if (OpenSslLoaded()) OpenSsl().OPENSSL_thread_stop();
}
