// The ppp provider through the dial-up manager: pppd's peer files as the phone
// book, a dial through a stand-in pppd below the test root, the link found by its
// pid file, and a hang-up that signals only a live pppd.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "RasMachine.h"
#include "dialup/Ras.h"
#include "dialup/RasManager.h"
#include "platform/UniqueFd.h"

using namespace dialtest;

namespace {

// Behaves as pppd does for "linkname NAME": writes run/ppp-NAME.pid (its pid, then
// its interface: loopback here) and runs until SIGTERM, which removes the file.
// With a file "pppd.hold" in the root it stays in its dialling phase (no pid file).
constexpr const char* StandInPppd = R"(#!/bin/sh
printf '%s\n' "$*" > "$TORVANE_ROOT/pppd.args"
name="$4"
pidfile="$TORVANE_ROOT/run/ppp-$name.pid"
trap 'rm -f "$pidfile"; exit 0' TERM
if [ ! -e "$TORVANE_ROOT/pppd.hold" ]; then
  mkdir -p "$TORVANE_ROOT/run"
  printf '%s\nlo\n' $$ > "$pidfile.tmp" && mv "$pidfile.tmp" "$pidfile"
fi
# Short naps in the foreground: the trap runs within one of them and no nap outlives
# the stand-in. A minute at most.
i=0
while [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
rm -f "$pidfile"
)";

class PppProviderTest : public ::testing::Test {
 protected:
  PppProviderTest() {
    // pppd is started detached; as subreaper this test program gets to reap the
    // stand-in once it ends, instead of leaving that to an init that may not.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Peer("isp",
         "# mobile broadband stick\n"
         "/dev/ttyUSB0 460800\n"
         "user \"alice\"\n"
         "connect \"/usr/sbin/chat -v -f /etc/chatscripts/isp\"\n"
         "noauth defaultroute\n");
    Machine.Root.WriteFile("etc/chatscripts/isp", "ABORT BUSY\n'' ATZ\nOK ATDT*99#\nCONNECT ''\n");
    Peer("dsl", "plugin rp-pppoe.so eth0\nuser bob@dsl\nnoipdefault\n");
    Peer("gprs", "ttyACM0\nconnect '/usr/sbin/chat -v -f /etc/chatscripts/gprs -T 0123456'\n");
    Peer("fibre", "plugin pppoe.so\nnic-enp3s0\n");
    // Not entries: hidden, option-like, and a folder.
    Peer(".hidden", "/dev/ttyS0\n");
    Peer("-option", "/dev/ttyS0\n");
    std::filesystem::create_directories(Machine.Root.Path("etc/ppp/peers/sub"));
  }

  ~PppProviderTest() override {
    // A stand-in left running by a failed test is stopped here.
    if (const pid_t Pid = LinkPid("isp"); Pid > 0) ::kill(Pid, SIGTERM);
  }

  void Peer(const std::string& Name, const std::string& Text) {
    Machine.Root.WriteFile("etc/ppp/peers/" + Name, Text);
  }

  void InstallStandIn() {
    Machine.Root.WriteFile("usr/sbin/pppd", StandInPppd);
    ::chmod(Machine.Root.Path("usr/sbin/pppd").c_str(), 0755);
  }

  pid_t LinkPid(const std::string& Name) {
    std::ifstream In(Machine.Root.Path("run/ppp-" + Name + ".pid"));
    pid_t Pid = 0;
    In >> Pid;
    return Pid;
  }

  TRasMachine Machine{"rasapi_ppp"};
};

// Waits for a process that is not our child to end, without polling its state.
bool WaitForExit(pid_t Pid, int TimeoutMs) {
  platform::TUniqueFd Process(static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0)));
  if (!Process.Valid()) return errno == ESRCH;  // already gone
  pollfd P{Process.Get(), POLLIN, 0};
  if (::poll(&P, 1, TimeoutMs) != 1) return false;
  ::waitpid(Pid, nullptr, WNOHANG);
  return true;
}

TEST_F(PppProviderTest, PeerFilesAreThePhoneBook) {
  TRasManager Ras;
  ASSERT_EQ(Ras.Count(), 4);
  EXPECT_EQ(Ras.EntryName(0), "dsl");
  EXPECT_EQ(Ras.EntryName(1), "fibre");
  EXPECT_EQ(Ras.EntryName(2), "gprs");
  EXPECT_EQ(Ras.EntryName(3), "isp");
  EXPECT_EQ(Ras.IndexOf(".hidden"), -1);
  EXPECT_EQ(Ras.IndexOf("-option"), -1);
  EXPECT_EQ(Ras.IndexOf("sub"), -1);

  struct Expected {
    const char *Name, *DeviceType, *DeviceName, *PhoneNumber;
  };
  for (const Expected& E : {Expected{"dsl", "PPPoE", "eth0", ""},
                            Expected{"fibre", "PPPoE", "enp3s0", ""},
                            Expected{"gprs", "modem", "/dev/ttyACM0", "0123456"},
                            Expected{"isp", "modem", "/dev/ttyUSB0", "*99#"}}) {
    const TRasEntry& Entry = Ras.Entries().Items(Ras.IndexOf(E.Name));
    EXPECT_EQ(Entry.DeviceType, E.DeviceType) << E.Name;
    EXPECT_EQ(Entry.DeviceName, E.DeviceName) << E.Name;
    EXPECT_EQ(Entry.PhoneNumber, E.PhoneNumber) << E.Name;
    EXPECT_FALSE(Entry.Connected) << E.Name;
  }

  ras::RASDIALPARAMSA Params{};
  Params.dwSize = sizeof Params;
  std::strcpy(Params.szEntryName, "isp");
  ras::BOOL Password = 1;
  ASSERT_EQ(ras::RasGetEntryDialParamsA(nullptr, &Params, &Password), 0u);
  EXPECT_STREQ(Params.szUserName, "alice");
  EXPECT_STREQ(Params.szPhoneNumber, "*99#");
  EXPECT_STREQ(Params.szPassword, "");
  EXPECT_EQ(Password, 0);
}

TEST_F(PppProviderTest, DialStartsPppdForThePeerAndHangUpStopsIt) {
  InstallStandIn();
  auto Timer = std::make_unique<TManualTimer>();
  TManualTimer* Tick = Timer.get();
  TRasManager Ras(std::move(Timer));
  TProgressLog Progress;
  Ras.SetOnConnecting([&](TRasManager&, int Index, int Msg, int State, int Error) {
    Progress.Add({Index, Msg, State, Error});
  });
  const int Isp = Ras.IndexOf("isp");
  ASSERT_GE(Isp, 0);

  Ras.Dial(Isp);
  EXPECT_NE(Ras.Entries().Items(Isp).Handle, 0u);
  ASSERT_TRUE(Progress.WaitForState(ras::RASCS_Connected));
  EXPECT_EQ(Progress.Items().back().Index, Isp);
  EXPECT_EQ(Progress.Items().back().Error, 0);
  EXPECT_EQ(testkit::ReadFile(Machine.Root.Path("pppd.args")), "call isp linkname isp\n");

  // A second dial of a live link starts no second pppd.
  ras::RASDIALPARAMSA Params{};
  Params.dwSize = sizeof Params;
  std::strcpy(Params.szEntryName, "isp");
  ras::HRASCONN Other = 0;
  EXPECT_EQ(ras::RasDialA(nullptr, nullptr, &Params, 0, nullptr, &Other),
            ras::ERROR_PORT_NOT_AVAILABLE);

  int Connects = 0, Disconnects = 0;
  Ras.OnConnect = [&](TRasManager&, TRasEntry&) { ++Connects; };
  Ras.OnDisconnect = [&](TRasManager&, TRasEntry&) { ++Disconnects; };
  Ras.StartMonitoring();
  Tick->Tick();
  const TRasEntry& Entry = Ras.Entries().Items(Isp);
  const pid_t Pid = LinkPid("isp");
  ASSERT_GT(Pid, 1);
  EXPECT_EQ(Connects, 1);
  EXPECT_TRUE(Entry.Connected);
  EXPECT_EQ(Entry.Handle, static_cast<ras::HRASCONN>(Pid));
  EXPECT_EQ(Entry.IPAddress, "127.0.0.1");

  Ras.HangUp(Isp);
  ASSERT_TRUE(WaitForExit(Pid, 10000));
  EXPECT_FALSE(std::filesystem::exists(Machine.Root.Path("run/ppp-isp.pid")));
  Tick->Tick();
  EXPECT_EQ(Disconnects, 1);
  EXPECT_FALSE(Entry.Connected);
}

TEST_F(PppProviderTest, AHangUpWhileStillDiallingStopsThePppdStartedForThePeer) {
  InstallStandIn();
  Machine.Root.WriteFile("pppd.hold", "");
  ras::RASDIALPARAMSA Params{};
  Params.dwSize = sizeof Params;
  std::strcpy(Params.szEntryName, "isp");
  ras::HRASCONN Handle = 0;
  ASSERT_EQ(ras::RasDialA(nullptr, nullptr, &Params, 0, nullptr, &Handle), 0u);
  ASSERT_NE(Handle, 0u);
  EXPECT_FALSE(std::filesystem::exists(Machine.Root.Path("run/ppp-isp.pid")));

  EXPECT_EQ(ras::RasHangUpA(Handle), 0u);
  ASSERT_TRUE(WaitForExit(static_cast<pid_t>(Handle), 10000));
  EXPECT_EQ(ras::RasHangUpA(Handle), ras::ERROR_INVALID_HANDLE);
}

TEST_F(PppProviderTest, OnlyAPeerFilesOwnNameIsHandedToPppd) {
  InstallStandIn();
  Peer("x", "/dev/ttyS0\n");
  Machine.Root.WriteFile("etc/ppp/x", "/dev/ttyS0\n");
  for (const char* Name : {"../x", "-x", ".x", "", "sub", "missing", "x/"}) {
    ras::RASDIALPARAMSA Params{};
    Params.dwSize = sizeof Params;
    std::strcpy(Params.szEntryName, Name);
    ras::HRASCONN Handle = 0;
    EXPECT_EQ(ras::RasDialA(nullptr, nullptr, &Params, 0, nullptr, &Handle),
              ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY)
        << Name;
    EXPECT_EQ(Handle, 0u) << Name;
  }
  EXPECT_FALSE(std::filesystem::exists(Machine.Root.Path("pppd.args")));
}

TEST_F(PppProviderTest, APidFileNamingAnotherProcessIsNeitherListedNorSignalled) {
  // Our own pid: were it signalled, this test program would end here.
  Machine.Root.WriteFile("run/ppp-isp.pid", std::to_string(::getpid()) + "\nlo\n");
  TRasManager Ras;
  EXPECT_FALSE(Ras.Entries().Items(Ras.IndexOf("isp")).Connected);
  EXPECT_EQ(ras::RasHangUpA(static_cast<ras::HRASCONN>(::getpid())), ras::ERROR_INVALID_HANDLE);
  Machine.Root.WriteFile("run/ppp-isp.pid", "1\n");
  EXPECT_EQ(ras::RasHangUpA(1), ras::ERROR_INVALID_HANDLE);
}

TEST_F(PppProviderTest, WithoutPppdADialFailsAtOnce) {
  TRasManager Ras;
  ras::RASDIALPARAMSA Params{};
  Params.dwSize = sizeof Params;
  std::strcpy(Params.szEntryName, "isp");
  ras::HRASCONN Handle = 0;
  EXPECT_EQ(ras::RasDialA(nullptr, nullptr, &Params, 0, nullptr, &Handle),
            ras::ERROR_FILE_NOT_FOUND);
  Ras.Dial(Ras.IndexOf("isp"));  // through the manager: nothing happens, nothing fails
  EXPECT_EQ(Ras.Entries().Items(Ras.IndexOf("isp")).Handle, 0u);
}

}  // namespace
