// Killing the scanning process at any moment never loses a message: torvane-scan is
// started again and again and SIGKILLed at a random point of its POP3 conversation (the
// POP3 test server kills it as the chosen command arrives) or right after the internal
// server has accepted a chosen number of messages. After every kill each message is
// still on the POP3 server or was accepted by the SMTP server; a last, undisturbed scan
// then empties the mailbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"

extern char** environ;

namespace {

using namespace e2e;

// Subject of each message, the key to tell which arrived.
std::string SubjectOf(const std::string& Message) {
  const auto At = Message.find("Subject: ");
  return Message.substr(At + 9, Message.find("\r\n", At) - At - 9);
}

class KillTest : public ScanFixture {
 protected:
  pid_t StartScan() {
    const std::string Program = std::string(TORVANE_BIN_DIR) + "/torvane-scan";
    posix_spawn_file_actions_t Files;
    posix_spawn_file_actions_init(&Files);
    posix_spawn_file_actions_addopen(&Files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Files, 2, "/dev/null", O_WRONLY, 0);
    const char* Argv[] = {Program.c_str(), "--datadir", DataDir.c_str(), nullptr};
    pid_t Pid = -1;
    // TORVANE_ROOT of this process (the test's machine root) goes with the environment.
    const int Rc = posix_spawn(&Pid, Program.c_str(), &Files, nullptr, const_cast<char**>(Argv), environ);
    posix_spawn_file_actions_destroy(&Files);
    return Rc == 0 ? Pid : -1;
  }
  // Waits for the child; true when it ended by itself with status 0.
  static bool Reap(pid_t Pid) {
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  }
};

TEST_F(KillTest, KilledScansNeverLoseAMessage) {
  const std::string Program = std::string(TORVANE_BIN_DIR) + "/torvane-scan";
  ASSERT_EQ(::access(Program.c_str(), X_OK), 0) << Program << " is missing: build the torvane-scan target";

  testkit::Pop3TestServer Pop3;
  std::vector<std::string> All;
  for (int I = 1; I <= 24; ++I) {
    std::string Extra;
    // A few large messages, spooled by the scanner, so that kills land mid-transfer too.
    if (I % 8 == 0) Extra = "X-Filler: yes\r\n";
    std::string M = SimpleMessage("user" + std::to_string(I) + "@example.com", "msg" + std::to_string(I), DateAgo(60), Extra);
    if (I % 8 == 0) {
      for (int L = 0; L < 20000; ++L) M += std::string(76, static_cast<char>('A' + L % 26)) + "\r\n";
    }
    All.push_back(M);
  }
  std::set<std::string> Expected;
  for (const auto& M : All) Expected.insert(SubjectOf(M));
  Pop3.SetMessages(All);

  TAccount A;
  A.Name = "Killed";
  A.Port = Pop3.Port();
  A.ForwardMethod = 0;
  Configure({A});

  std::mt19937 Rng(20240601);
  int Sessions = 0;
  int Killed = 0;
  for (int Round = 0; Round < 12 && Pop3.MessageCount() > 0; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    const bool AtPop3Command = Round % 2 == 0;
    // Commands of one session: USER, PASS, STAT, then RETR and DELE per message, QUIT.
    const std::size_t Base = Pop3.Commands().size();
    const std::size_t KillAt = Base + 1 + Rng() % (3 + 2 * Pop3.MessageCount() + 1);
    pid_t Pid = -1;
    std::mutex PidLock;
    if (AtPop3Command) {
      Pop3.SetCommandHook([&](const std::string&, std::size_t Count) {
        std::lock_guard<std::mutex> G(PidLock);
        if (Count == KillAt && Pid > 0) ::kill(Pid, SIGKILL);
      });
    }
    const std::size_t Accepted = Smtp.MessageCount();
    // Drawn before the scan starts: once it runs, the mailbox may already be empty.
    const std::size_t After = AtPop3Command ? 0 : 1 + Rng() % Pop3.MessageCount();
    {
      std::lock_guard<std::mutex> G(PidLock);
      Pid = StartScan();
    }
    ASSERT_GT(Pid, 0);
    if (!AtPop3Command) {
      if (Smtp.WaitMessages(Accepted + After, 20s)) ::kill(Pid, SIGKILL);
    }
    const bool Finished = Reap(Pid);
    Pop3.SetCommandHook(nullptr);
    if (!Finished) ++Killed;
    ASSERT_TRUE(Pop3.WaitSessionsEnded(++Sessions, 20s));

    std::set<std::string> Seen;
    for (const auto& M : Pop3.Messages()) Seen.insert(SubjectOf(M));
    for (const auto& M : Smtp.Messages()) Seen.insert(SubjectOf(M.Data));
    EXPECT_EQ(Seen, Expected) << "a message was lost";
  }
  EXPECT_GT(Killed, 0);

  // An undisturbed run moves what is left; everything has then arrived at least once.
  const pid_t Last = StartScan();
  ASSERT_GT(Last, 0);
  EXPECT_TRUE(Reap(Last));
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  std::set<std::string> Delivered;
  for (const auto& M : Smtp.Messages()) Delivered.insert(SubjectOf(M.Data));
  EXPECT_EQ(Delivered, Expected);
}

}  // namespace
