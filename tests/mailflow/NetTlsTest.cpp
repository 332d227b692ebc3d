// TNetConnection with TLS on: the handshake stays within its time limit when the peer
// says nothing, a peer that closes while TLS writes gives an error (never a SIGPIPE
// that ends the program), and lines and bulk data pass through the TLS layer intact.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/net/Net.h"
#include "support/Loopback.h"
#include "support/ServerStream.h"
#include "support/TestPki.h"

namespace {

using namespace std::chrono_literals;

class NetTls : public ::testing::Test {
 protected:
  void SetUp() override {
    Cert = Pki.Issue();
    ServerTls = std::make_unique<testkit::TServerTls>(Cert.CertFile, Cert.KeyFile);
    Options.Host = "127.0.0.1";
    Options.Port = Port;
    Options.CAFile = Pki.CaFile();
  }
  platform::TUniqueFd Accept() { return platform::TUniqueFd(::accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }

  testkit::TestPki Pki;
  testkit::TTestCert Cert;
  std::unique_ptr<testkit::TServerTls> ServerTls;
  std::uint16_t Port = 0;
  platform::TUniqueFd Listener = testkit::ListenOnLoopback("NetTls", Port, 4);
  TTlsOptions Options;
  TNetConnection Conn;
};

TEST_F(NetTls, SilentPeerEndsTheHandshakeAtTheLimit) {
  Conn.Connect("127.0.0.1", Port, 5s);
  const auto Peer = Accept();  // accepts, never answers
  const auto Start = std::chrono::steady_clock::now();
  try {
    Conn.StartTls(Options, 300ms);
    ADD_FAILURE() << "the handshake finished";
  } catch (const ENetError& E) {
    // The connection names its peer once, beside its text.
    EXPECT_EQ(ReasonOf(E), "127.0.0.1:" + std::to_string(Port) + ": No answer within 0.3 s");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
  EXPECT_FALSE(Conn.Connected());
}

TEST_F(NetTls, LinesAndBulkDataPassAndAClosingPeerIsAnError) {
  Conn.Connect("127.0.0.1", Port, 5s);
  const std::string Bulk(3 * 1024 * 1024 + 17, 'x');
  std::string Received;
  std::thread Server([&] {
    auto Fd = Accept();
    testkit::TServerStream S(Fd.Get());
    if (!S.Accept(*ServerTls)) return;
    S.Send("+OK first\r\nsecond line\n" + Bulk);
    char Buf[65536];
    while (Received.size() < 5) {
      const ssize_t N = S.Recv(Buf, sizeof Buf);
      if (N <= 0) return;
      Received.append(Buf, static_cast<std::size_t>(N));
    }
    // Then goes away while the client is still writing.
  });
  Conn.StartTls(Options, 5s);
  ASSERT_TRUE(Conn.Secure());
  EXPECT_EQ(Conn.ReadLine(5s), "+OK first");
  EXPECT_EQ(Conn.ReadLine(5s), "second line");
  std::size_t Got = Conn.Buffered().size();
  Conn.Consume(Got);
  while (Got < Bulk.size()) {
    Got += Conn.Fill(5s);
    Conn.Consume(Conn.Buffered().size());
  }
  EXPECT_EQ(Got, Bulk.size());
  Conn.Write("QUIT\n", 5s);
  Conn.Flush(5s);
  Server.join();
  EXPECT_EQ(Received, "QUIT\n");
  const std::string Chunk(1024 * 1024, 'y');
  try {
    for (int I = 0; I < 64; ++I) Conn.Write(Chunk, 5s);
    Conn.Flush(5s);
    ADD_FAILURE() << "64 MiB went to a peer that had gone";
  } catch (const ENetError& E) {
    EXPECT_NE(std::string(E.what()).find("Connection"), std::string::npos) << E.what();
  }
  EXPECT_FALSE(Conn.Connected());
}

}  // namespace
