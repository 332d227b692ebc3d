// A peer that never answers is named as silent, not as slow, in the words a user
// reads; a host that gives up on a conversation (the manager's Cancel) closes the
// connection at once instead of waiting for a limit.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/base/EngineError.h"
#include "engine/net/Net.h"
#include "engine/pop3/Pop3Client.h"
#include "support/Loopback.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace std::chrono_literals;

TEST(SilentPeer, NoAnswerNamesThePeerAndTheTimeWaited) {
  struct TCase {
    const char* Name;
    testkit::Pop3Action Greeting;
    std::string Shown, NotShown;
  };
  const TCase Cases[] = {
      {"silent", testkit::Pop3Action::Silence(), "POP3 server 127.0.0.1:%PORT%: the connection (greeting): No answer within 0.3 s", "slower than"},
      // A peer that trickles its greeting past the step bound is slow, not silent.
      {"trickling", testkit::Pop3Action::Trickle("+OK " + std::string(400, 'x'), 20ms), "slower than 8 KiB/s",
       "No answer"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    testkit::Pop3TestServer Server;
    Server.Script("GREETING", C.Greeting);
    TPop3Client Client;
    Client.Host = "127.0.0.1";
    Client.Port = Server.Port();
    Client.Timeouts = timeouts::Uniform(300ms).Pop3;
    Client.SetPassword("secret");
    std::string Shown = C.Shown;
    if (const auto At = Shown.find("%PORT%"); At != std::string::npos)
      Shown.replace(At, 6, std::to_string(Server.Port()));
    try {
      Client.Connect();
      ADD_FAILURE() << "connected";
    } catch (const ENetError& E) {
      const std::string Text = ReasonOf(E);
      EXPECT_NE(Text.find(Shown), std::string::npos) << Text;
      EXPECT_EQ(Text.find(C.NotShown), std::string::npos) << Text;
    }
  }
}

TEST(SilentPeer, CancelClosesTheConnectionAtOnce) {
  std::uint16_t Port = 0;
  const platform::TUniqueFd Listener = testkit::ListenOnLoopback("SilentPeer", Port, 4);
  int Pipe[2];
  ASSERT_EQ(::pipe(Pipe), 0);
  const platform::TUniqueFd CancelRead(Pipe[0]), CancelWrite(Pipe[1]);
  TPop3Client Client;
  Client.Host = "127.0.0.1";
  Client.Port = Port;
  Client.Timeouts = timeouts::Uniform(60s).Pop3;
  Client.CancelFd = CancelRead.Get();
  Client.SetPassword("secret");
  bool PeerSawTheEnd = false;
  std::thread Server([&] {
    const platform::TUniqueFd Peer(::accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(::write(CancelWrite.Get(), "x", 1), 1);  // the user cancels while the greeting is awaited
    pollfd P{Peer.Get(), POLLIN, 0};
    char Byte;
    PeerSawTheEnd = ::poll(&P, 1, 5000) == 1 && ::recv(Peer.Get(), &Byte, 1, 0) == 0;
  });
  const auto Start = std::chrono::steady_clock::now();
  try {
    Client.Connect();
    ADD_FAILURE() << "connected";
  } catch (const ENetError& E) {
    EXPECT_NE(std::string(E.what()).find("Cancelled"), std::string::npos) << E.what();
  }
  Server.join();
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
  EXPECT_TRUE(PeerSawTheEnd);
  EXPECT_FALSE(Client.Connected());
}

}  // namespace
