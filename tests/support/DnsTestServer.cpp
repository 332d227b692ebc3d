// DnsTestServer: see DnsTestServer.h.
#include "support/DnsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace testkit {

namespace {

// The DNS record type code of SRV. A known name asked with any other type gets NOERROR and no
// answer records.
constexpr std::uint16_t TypeSrv = 33;

// Appends the low 16 bits of V high byte first (network order). For example, 0x1F90 appends 0x1F
// and then 0x90.
void Put16(std::string& Out, unsigned V) {
  Out += static_cast<char>((V >> 8) & 0xff);
  Out += static_cast<char>(V & 0xff);
}

// Writes a dotted name as DNS labels, each behind its length byte and ended by a zero byte:
// "pop.example" gives 3 "pop" 7 "example" 0. A final dot ends the loop without adding an empty
// label.
void PutName(std::string& Out, const std::string& Name) {
  std::size_t Start = 0;
  while (Start < Name.size()) {
    std::size_t End = Name.find('.', Start);
    if (End == std::string::npos) End = Name.size();
    Out += static_cast<char>(End - Start);
    Out.append(Name, Start, End - Start);
    Start = End + 1;
  }
  Out += '\0';
}

}  // namespace

DnsTestServer::DnsTestServer() {
  // The port is left at 0, so the kernel picks a free loopback port, which getsockname then reads
  // back into A.
  FSocket.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  if (!FSocket || ::bind(FSocket.Get(), reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
      ::getsockname(FSocket.Get(), reinterpret_cast<sockaddr*>(&A), &Len) != 0)
    throw std::runtime_error("DnsTestServer: cannot bind 127.0.0.1");
  FPort = ntohs(A.sin_port);
  // Started last, after FPort is set and FSocket and FWake exist. A constructor that throws
  // earlier leaves no thread to join.
  FThread = std::thread([this] { Serve(); });
}

DnsTestServer::~DnsTestServer() {
  // The wake makes Serve's poll return. The join must finish before the socket and the map are
  // destroyed.
  FWake.Wake();
  FThread.join();
}

// The key must be lower case, since Answer lowers the asked name before the lookup.
void DnsTestServer::SetSrv(const std::string& Name, std::vector<DnsSrvRecord> Records) {
  std::lock_guard G(FLock);
  FSrv[Name] = std::move(Records);
}

// Returns a copy taken under the lock, so the caller never races the serving thread.
std::vector<std::string> DnsTestServer::Questions() const {
  std::lock_guard G(FLock);
  return FQuestions;
}

void DnsTestServer::Serve() {
  for (;;) {
    pollfd P[2] = {{FSocket.Get(), POLLIN, 0}, {FWake.ReadFd(), POLLIN, 0}};
    if (::poll(P, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is checked before the socket, so a query still pending at shutdown is dropped.
    if (P[1].revents) return;
    char Buf[1500];
    sockaddr_storage From{};
    socklen_t FromLen = sizeof From;
    const ssize_t N = ::recvfrom(FSocket.Get(), Buf, sizeof Buf, 0, reinterpret_cast<sockaddr*>(&From), &FromLen);
    // The 12-byte header alone holds no question. Such a datagram, or a failed recvfrom (-1), gets
    // no reply.
    if (N <= 12) continue;
    const std::string Reply = Answer(std::string(Buf, static_cast<std::size_t>(N)));
    if (!Reply.empty())
      ::sendto(FSocket.Get(), Reply.data(), Reply.size(), 0, reinterpret_cast<sockaddr*>(&From), FromLen);
  }
}

// One question per query (as resolvers send); the answer repeats it.
std::string DnsTestServer::Answer(const std::string& Query) {
  // The question starts after the 12-byte header. A compression pointer (a length byte of 0xc0 or
  // more) is over 63, so the query is refused.
  std::size_t Pos = 12;
  std::string Name;
  while (Pos < Query.size() && Query[Pos] != 0) {
    const auto Len = static_cast<unsigned char>(Query[Pos]);
    if (Len > 63 || Pos + 1 + Len > Query.size()) return "";
    if (!Name.empty()) Name += '.';
    Name.append(Query, Pos + 1, Len);
    Pos += 1 + Len;
  }
  // Pos is at the zero byte; it is followed by 2 type bytes and 2 class bytes, so the question
  // ends at Pos + 5.
  if (Pos + 5 > Query.size()) return "";
  const std::size_t QuestionEnd = Pos + 5;
  const unsigned Type = (static_cast<unsigned char>(Query[Pos + 1]) << 8) | static_cast<unsigned char>(Query[Pos + 2]);
  for (char& C : Name)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  std::vector<DnsSrvRecord> Records;
  bool Known = false;
  {
    std::lock_guard G(FLock);
    // Every parsed question is recorded, including unknown names and non-SRV types.
    FQuestions.push_back(Name);
    const auto It = FSrv.find(Name);
    if (It != FSrv.end()) {
      Known = true;
      if (Type == TypeSrv) Records = It->second;
    }
  }
  std::string Out = Query.substr(0, 2);            // id
  // Only the RD bit is copied from the query's flags.
  Out += static_cast<char>(0x84 | (Query[2] & 0x01));  // QR, AA, RD as asked
  Out += static_cast<char>(Known ? 0x00 : 0x03);   // NOERROR or NXDOMAIN
  // QDCOUNT is 1, ANCOUNT is the record count, and NSCOUNT and ARCOUNT are 0.
  Put16(Out, 1);
  Put16(Out, static_cast<unsigned>(Records.size()));
  Put16(Out, 0);
  Put16(Out, 0);
  // The question is echoed byte for byte, keeping the case the client sent.
  Out.append(Query, 12, QuestionEnd - 12);
  for (const DnsSrvRecord& R : Records) {
    // 0xc0 0x0c points to offset 12, where the echoed question name starts.
    Out += static_cast<char>(0xc0);  // the name: a pointer to the question's
    Out += static_cast<char>(12);
    Put16(Out, TypeSrv);
    Put16(Out, 1);  // IN
    Out.append("\0\0\0\x3c", 4);  // TTL 60
    std::string Data;
    Put16(Data, R.Priority);
    Put16(Data, R.Weight);
    Put16(Data, R.Port);
    // "." becomes the root name, a single zero byte.
    if (R.Target == ".")
      Data += '\0';
    else
      PutName(Data, R.Target);
    // RDLENGTH counts priority, weight and port (6 bytes) plus the encoded target.
    Put16(Out, static_cast<unsigned>(Data.size()));
    Out += Data;
  }
  return Out;
}

}  // namespace testkit
