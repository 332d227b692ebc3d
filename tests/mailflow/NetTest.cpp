// TNetConnection over loopback: the line reader and its bound, time limits, the peer
// closing, gathered writes, and the two ways to end.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"
#include "engine/base/EngineError.h"
#include "engine/net/Net.h"
#include "platform/UniqueFd.h"

namespace {

using namespace std::chrono_literals;

// A listening loopback socket; Accept() hands out the server side of a connection.
class TListener {
 public:
  TListener() : FFd(testkit::ListenOnLoopback("TListener", FPort, 8)) {}
  std::uint16_t Port() const { return FPort; }
  platform::TUniqueFd Accept() { return platform::TUniqueFd(::accept4(FFd.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  std::uint16_t FPort = 0;  // before FFd: its initialiser sets the port
  platform::TUniqueFd FFd;
};

void SendAll(int Fd, const std::string& Data) {
  std::size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = ::send(Fd, Data.data() + Done, Data.size() - Done, MSG_NOSIGNAL);
    ASSERT_GT(N, 0);
    Done += static_cast<std::size_t>(N);
  }
}

// Everything the peer sends until it ends its output.
std::string ReadToEnd(int Fd) {
  std::string Out;
  char Buf[65536];
  for (;;) {
    const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
    if (N <= 0) return Out;
    Out.append(Buf, static_cast<std::size_t>(N));
  }
}

class Net : public ::testing::Test {
 protected:
  void SetUp() override {
    Conn.Connect("127.0.0.1", Listener.Port(), 5s);
    Peer = Listener.Accept();
    ASSERT_TRUE(Peer);
  }
  TListener Listener;
  TNetConnection Conn;
  platform::TUniqueFd Peer;
};

}  // namespace

TEST_F(Net, ReadsCrLfAndLfLinesAcrossReads) {
  std::thread Writer([this] {
    SendAll(Peer.Get(), "one\r\ntwo\nth");
    SendAll(Peer.Get(), "ree\r");
    SendAll(Peer.Get(), "\n\r\nlast\r\n");
  });
  EXPECT_EQ(Conn.ReadLine(5s), "one");
  EXPECT_EQ(Conn.ReadLine(5s), "two");
  EXPECT_EQ(Conn.ReadLine(5s), "three");
  EXPECT_EQ(Conn.ReadLine(5s), "");
  EXPECT_EQ(Conn.ReadLine(5s), "last");
  Writer.join();
  EXPECT_TRUE(Conn.Buffered().empty());
}

TEST_F(Net, LineBoundAndBulkAccess) {
  Conn.SetMaxLineLength(100);
  SendAll(Peer.Get(), std::string(100, 'a') + "\r\n" + "bulk bytes");
  EXPECT_EQ(Conn.ReadLine(5s).size(), 100u);
  while (Conn.Buffered().size() < 10) Conn.Fill(5s);
  EXPECT_EQ(Conn.Buffered(), "bulk bytes");
  Conn.Consume(5);
  EXPECT_EQ(Conn.Buffered(), "bytes");
  Conn.Consume(5);

  SendAll(Peer.Get(), std::string(101, 'b') + "\r\n");
  try {
    Conn.ReadLine(5s);
    FAIL() << "a line over the bound was accepted";
  } catch (const ENetError& E) {
    EXPECT_STREQ(E.what(), "Line too long");
  }
  EXPECT_FALSE(Conn.Connected()) << "a failed connection is dropped";
}

TEST_F(Net, EndlessLineWithoutLineEndIsBounded) {
  Conn.SetMaxLineLength(1000);
  std::thread Writer([this] {
    const std::string Block(65536, 'z');
    for (int I = 0; I < 64; ++I)
      if (::send(Peer.Get(), Block.data(), Block.size(), MSG_NOSIGNAL) <= 0) break;
  });
  EXPECT_THROW(Conn.ReadLine(5s), ENetError);
  Peer.Reset();
  Writer.join();
}

TEST_F(Net, SilentPeerAndClosingPeerRaise) {
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_THROW(Conn.ReadLine(100ms), ENetError);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);

  Conn.Connect("127.0.0.1", Listener.Port(), 5s);
  platform::TUniqueFd Second = Listener.Accept();
  SendAll(Second.Get(), "partial line");
  Second.Reset();
  try {
    Conn.ReadLine(5s);
    FAIL();
  } catch (const ENetError& E) {
    EXPECT_STREQ(E.what(), "Connection closed by peer");
  }
}

TEST(NetConnect, RefusedAndNamelessTargetsRaise) {
  std::uint16_t Port;
  {
    TListener Gone;
    Port = Gone.Port();
  }
  TNetConnection C;
  // A server given by its address is named once, with the system's reason.
  try {
    C.Connect("127.0.0.1", Port, 5s);
    ADD_FAILURE() << "connected";
  } catch (const ENetError& E) {
    EXPECT_EQ(ReasonOf(E), "127.0.0.1:" + std::to_string(Port) + ": Cannot connect: Connection refused");
  }
  EXPECT_THROW(C.Connect("", 25, 5s), ENetError);
  EXPECT_THROW(C.Connect("127.0.0.1", 0, 5s), ENetError);
  EXPECT_FALSE(C.Connected());
  EXPECT_THROW(C.Write("x", 1s), ENetError);
}

TEST_F(Net, WritesAreGatheredAndCloseDeliversThemInOrder) {
  Conn.Write("small ", 5s);
  Conn.Write("pieces", 5s);
  pollfd P{Peer.Get(), POLLIN, 0};
  EXPECT_EQ(::poll(&P, 1, 50), 0) << "small writes wait in the buffer";
  const std::string Big(3 * 1024 * 1024, 'q');
  std::string Got;
  std::thread Reader([&] { Got = ReadToEnd(Peer.Get()); });
  Conn.Write(Big, 5s);
  Conn.Write("tail", 5s);
  Conn.Close(5s);
  Reader.join();
  EXPECT_FALSE(Conn.Connected());
  EXPECT_EQ(Got, "small pieces" + Big + "tail");
}

TEST_F(Net, CloseWithUnreadInputStillDeliversQueuedOutput) {
  SendAll(Peer.Get(), "221 unread reply\r\n");
  pollfd P{Peer.Get(), POLLOUT, 0};
  ::poll(&P, 1, 100);
  Conn.Write("QUIT\r\n", 5s);
  Conn.Close(5s);
  EXPECT_EQ(ReadToEnd(Peer.Get()), "QUIT\r\n");
}

TEST_F(Net, AbortDiscardsQueuedOutput) {
  Conn.Write("never sent", 5s);
  Conn.Abort();
  EXPECT_FALSE(Conn.Connected());
  EXPECT_EQ(ReadToEnd(Peer.Get()), "");
}

namespace {

// A loopback address that takes no connection: a listener whose accept queue is held
// full, so that the kernel drops every further SYN and a connect waits in vain, as it
// does towards a dead route.
class TBlackHole {
 public:
  TBlackHole() : FFd(testkit::ListenOnLoopback("TBlackHole", FPort, 0)) {
    FFiller = testkit::ConnectToLoopback(FPort);
    if (!FFiller) ADD_FAILURE();
    // The filler is in the accept queue once the listener is readable.
    pollfd P{FFd.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&P, 1, 5000), 1);
  }
  std::uint16_t Port() const { return FPort; }

 private:
  std::uint16_t FPort = 0;
  platform::TUniqueFd FFd;
  platform::TUniqueFd FFiller;
};

}  // namespace

// A name with several addresses: the first one black-holed, the second one working.
// The second attempt starts 250 ms after the first without waiting for it to fail, so
// the connection stands after about 250 ms plus one connect, far within the limit.
TEST(NetConnect, NextAddressStartsWhileTheFirstIsStillConnecting) {
  TBlackHole Dead;
  TListener Alive;
  const TScopedResolver Names([&](const std::string& Host, std::uint16_t) {
    EXPECT_EQ(Host, "pop.far.example");
    return std::vector<TNetAddress>{NetAddress("127.0.0.1", Dead.Port()), NetAddress("127.0.0.1", Alive.Port())};
  });
  TNetConnection C;
  const auto Start = std::chrono::steady_clock::now();
  C.Connect("pop.far.example", 110, 20s);
  const auto Took = std::chrono::steady_clock::now() - Start;
  ASSERT_TRUE(C.Connected());
  auto Peer = Alive.Accept();
  ASSERT_TRUE(Peer);
  C.Write("hello\r\n", 5s);
  C.Flush(5s);
  char Buf[16];
  EXPECT_EQ(::recv(Peer.Get(), Buf, sizeof Buf, 0), 7);
  // Not before the attempt delay (the dead address had its turn first), and nowhere
  // near the 20 s a connect that waited for the dead address would take.
  EXPECT_GE(Took, 240ms);
  EXPECT_LT(Took, 5s);
}

// Every address fails: the reason names each with its own error; a refused address
// does not hold up the next one, a dead one is bounded by the limit.
TEST(NetConnect, AllAddressesFailingAreNamedEachWithItsError) {
  TBlackHole Dead;
  std::uint16_t Closed;
  {
    TListener Gone;
    Closed = Gone.Port();
  }
  const TScopedResolver Names([&](const std::string&, std::uint16_t) {
    return std::vector<TNetAddress>{NetAddress("127.0.0.1", Closed), NetAddress("127.0.0.1", Dead.Port())};
  });
  TNetConnection C;
  try {
    C.Connect("pop.far.example", 110, 600ms);
    FAIL() << "connected";
  } catch (const ENetError& E) {
    const std::string Text = ReasonOf(E);
    EXPECT_EQ(Text.rfind("pop.far.example:110: Cannot connect: ", 0), 0u) << Text;
    EXPECT_NE(Text.find("127.0.0.1:" + std::to_string(Closed) + " (Connection refused)"), std::string::npos) << Text;
    EXPECT_NE(Text.find("127.0.0.1:" + std::to_string(Dead.Port()) + " (timed out"), std::string::npos) << Text;
  }
  EXPECT_FALSE(C.Connected());
}

// Addresses are shown with their port, IPv6 in brackets.
TEST(NetConnect, AddressesAreShownWithTheirPort) {
  const auto V4 = ResolveHost("127.0.0.1", 995);
  ASSERT_EQ(V4.size(), 1u);
  EXPECT_EQ(V4[0].Text, "127.0.0.1:995");
  EXPECT_EQ(NetAddress("::1", 110).Text, "[::1]:110");
}
