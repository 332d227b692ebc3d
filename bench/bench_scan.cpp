// bench_scan: times whole scan runs against the loopback POP3 and SMTP test servers.
// Run by hand on an optimised build (RelWithDebInfo); never part of the test suite.
//
//   cmake --build build --target bench_scan torvane-scan && build/bin/bench_scan [--keep] [runs [scenario]]
//   build/bin/bench_scan trace     # two small far-away sessions on one server, torvane-scan --trace
//
// --keep runs the scenarios with the settings row's SMTPKeepConnection set (one SMTP
// connection per mailbox session); without it, one connection per message. The
// targets are the same either way. The "greet" scenarios set it themselves.
//
// Each scenario fills the mailboxes, runs torvane-scan in a child process (so its peak
// resident set is its own: wait4's ru_maxrss) and checks that every message arrived
// and the mailboxes are empty. Several runs per scenario; the table shows medians.
// Targets: 1000 x 10 KB in <= 1.0 s, one 50 MB message at >= 200 MB/s, peak RSS of
// the scanning process <= 10 MB in every plain scenario.
//
// The TLS scenarios run the same mail over POP3 with implicit TLS (certificates made
// for the run, trusted through a CA file): with plain SMTP within 1.5 x the time of
// its plain scenario in the same run; with SMTP STARTTLS as well (one handshake per
// message, as the internal server gets one connection per message) the figure is
// shown without a target. Peak RSS <= 12 + 4 MB.
//
// Far-away mailboxes: the "50 ms" scenarios reach the POP3 server through a delay proxy
// (support/DelayProxy.h) with a 50 ms round trip, and each is printed beside its
// floor, what the link allows at best:
// - with the server offering PIPELINING: a client that writes every RETR/DELE at once
//   (support/FloorClients.h), timed through the same proxy; target <= 1.25 x floor;
// - with the proxy removing PIPELINING from CAPA: a client that awaits each RETR and
//   DELE; target <= 1.05 x floor;
// - one 50 MB message over a link capped at 200 Mbit/s: the bytes / the rate plus two
//   round trips; target <= 1.1 x floor.
// The internal SMTP server stays on loopback, as it is on a site. The floor clients hand
// nothing to it, while the scan opens one SMTP connection per message; so the pipelined
// scenario also shows its time against the floor plus the same scan on loopback (when
// "1000 x 10 KB" ran in the same invocation), without a target.
//
// Failing accounts and the size of the activity log: "1000 failing" runs 1000 accounts
// whose POP3 port is closed on loopback (each ends with one log line, so the run's
// copy of the log, test.log, is brought up to date 1001 times), once with no TVN.log
// and once with a 50 MB TVN.log in place before each run; target: the 50 MB run
// <= 1.2 x the run without a log (its column "x plain"); no RSS target. Each run must
// leave test.log equal to TVN.log.
// A slow greeting: an internal server that takes 250 ms to greet each connection (as
// OpenSMTPD does while it looks its client up). "greet 250 ms keep" hands 1000 x 10 KB
// over one kept connection; target <= 1.5 x "greet 0 ms keep", the same with an instant
// greeting. "greet 250 ms x 49 off" shows what one connection per message costs there.
//
// Many mailboxes far away: 200 accounts, each on a server of its own behind a 50 ms
// link, half of them reached as "127.0.0.1" and half as "localhost" (two servers, so
// that the default of 16 sessions, at most 8 per server, can be open at once). "50ms 200
// empty" has no mail, "50ms 200 x 1" one 5 KB message in each mailbox. The floor is a
// client with 16 sessions at once that sends the fewest flights without pipelining past
// authentication (support/FloorClients.h: 2.5 round trips for an empty mailbox, 3.5
// for one message); target <= 1.5 x floor and peak RSS <= 16 MB at the default. "50ms
// 200 empty K=1" reads them one after another against the same floor with one session:
// before the servers' CAPA was remembered an empty mailbox cost 3.5 round trips, so
// "no slower than before" is <= 1.4 x that floor. Each of the three has one untimed run
// first, so that the servers' CAPA is known, as on a site that scans every few minutes.
//
// The delivery ledger's cost: the "no UIDL" scenario runs the first one against a
// server that refuses UIDL (no ledger at all), so the difference of the two is what
// UIDL and the ledger cost a scan; and the ledger alone is timed in this process (one
// append per message, one atomic rewrite with fsync per session).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/log/ActivityLog.h"
#include "engine/scan/DeliveryLedger.h"
#include "support/DelayProxy.h"
#include "support/FloorClients.h"
#include "support/ConfigFiles.h"
#include "support/Pop3TestServer.h"
#include "support/SmtpTestServer.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"

namespace {

struct TScenario {
  const char* Name;
  int Accounts;
  int MessagesPerAccount;
  std::size_t MessageSize;
  double MaxSeconds;   // 0: no time target
  double MinMBps;      // 0: no throughput target
  bool NoUidl = false; // the POP3 server refuses UIDL: no delivery ledger
  const char* PlainOf = nullptr;  // a TLS scenario: the plain scenario it is measured against
  bool SmtpTls = false;      // a TLS scenario: SMTP with STARTTLS too (no time target)
  int RttMs = 0;             // > 0: through the delay proxy with this round trip
  double Mbit = 0;           // the proxy's rate cap (Mbit/s); 0: none
  bool StripPipelining = false;  // the proxy removes PIPELINING from CAPA
  double MaxFloorRatio = 0;  // the target against the floor
  int MaxRuns = 0;           // > 0: at most this many runs (the slow scenarios)
  const char* LocalOf = nullptr;  // far away: the same scan on loopback, for the figure below
  bool Failing = false;      // every account's POP3 port is closed: no mail, one log line per account
  int LogMiB = 0;            // TVN.log is made this large (clean CR LF lines) before each run; 0: none
  const char* EmptyLogOf = nullptr;  // the same run without a log, for the ratio
  double MaxEmptyLogRatio = 0;       // the target against that run
  int GreetMs = 0;           // > 0: the internal server waits this long before each greeting
  int Keep = -1;             // SMTPKeepConnection: 0 off, 1 on, -1 as --keep says
  const char* GreetOf = nullptr;  // a slow-greeting scenario: the instant one it is measured against
  int Hosts = 1;             // 2: the accounts alternate between "127.0.0.1" and "localhost" (two servers)
  int Sessions = 0;          // > 0: torvane-scan --sessions this; 0: its default
  int FloorAtOnce = 0;       // > 0: the floor is ManyMailboxesFloor with this many sessions at once
  double MaxRssMB = 0;       // > 0: the peak RSS target instead of the plain scenarios' 10 MB
  bool WarmUp = false;       // one untimed run first (the servers' CAPA is remembered, as on a site)
};

// The floor of a scenario through the proxy (see above); Refill restores the mailbox.
enum class TFloorKind { Pipelined, Awaited, Bandwidth, ManyMailboxes };
TFloorKind FloorKind(const TScenario& Sc) {
  if (Sc.Mbit > 0) return TFloorKind::Bandwidth;
  if (Sc.FloorAtOnce > 0) return TFloorKind::ManyMailboxes;
  return Sc.StripPipelining ? TFloorKind::Awaited : TFloorKind::Pipelined;
}

struct TSample {
  double Seconds;
  long MaxRssKiB;
  double CpuSeconds;  // user + system time of the scanning process: far less at the mercy of a busy machine
};

// A plain message of about Size bytes: a header block and base64-like lines.
std::string MakeMessage(std::size_t Size, int Index, std::mt19937& Rng) {
  static const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string M = "From: Sender <sender@remote.org>\r\nTo: user" + std::to_string(Index) +
                  "@example.com\r\nSubject: bench " + std::to_string(Index) +
                  "\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  M.reserve(Size + 128);
  char Line[78];
  Line[76] = '\r';
  Line[77] = '\n';
  while (M.size() + 78 <= Size) {
    for (int I = 0; I < 76; ++I) Line[I] = B64[Rng() & 63];
    M.append(Line, 78);
  }
  M += ".\r\n";  // one line that needs stuffing
  return M;
}

// Ports: where each server is reached (its own port, or its proxy's).
void WriteTables(const std::string& DataDir, const std::vector<std::unique_ptr<testkit::Pop3TestServer>>& Servers,
                 const std::vector<std::uint16_t>& Ports, std::uint16_t SmtpPort, const std::string& CaFile,
                 bool SmtpTls = false, bool SmtpKeep = false, int Hosts = 1) {
  std::vector<testkit::TAccount> Accounts;
  for (std::size_t I = 0; I < Servers.size(); ++I) {
    testkit::TAccount A;
    A.Name = "Account " + std::to_string(I + 1);
    if (Hosts > 1 && I % 2 == 1) A.Host = "localhost";
    A.ForwardMethod = 0;
    A.Port = Ports[I];
    A.User = Servers[I]->User();
    A.Password = Servers[I]->Password();
    if (!CaFile.empty()) A.Extra = {{"Pop3Security", "2"}, {"Pop3CAFile", CaFile}};
    Accounts.push_back(A);
  }
  testkit::TSettingsExtra Settings;
  if (SmtpTls) Settings = {{"SMTPSecurity", "1"}, {"SMTPCAFile", CaFile}};
  Settings.emplace_back("SMTPKeepConnection", SmtpKeep ? "true" : "false");
  testkit::WriteConfiguration(DataDir, Accounts, "127.0.0.1", SmtpPort, Settings);
}

// Accounts whose POP3 port refuses the connection: all reach one port on loopback that
// a socket holds bound without listening, so nothing else can take it meanwhile.
void WriteFailingTables(const std::string& DataDir, int Count, std::uint16_t ClosedPort, std::uint16_t SmtpPort) {
  std::vector<testkit::TAccount> Accounts(static_cast<std::size_t>(Count));
  for (int I = 0; I < Count; ++I) {
    Accounts[static_cast<std::size_t>(I)].Name = "Failing " + std::to_string(I + 1);
    Accounts[static_cast<std::size_t>(I)].Port = ClosedPort;
    // A mailbox of its own each (one host and one user are one mailbox, read once a run).
    Accounts[static_cast<std::size_t>(I)].User = "user" + std::to_string(I + 1);
  }
  testkit::WriteConfiguration(DataDir, Accounts, "127.0.0.1", SmtpPort);
}

class TClosedPort {
 public:
  TClosedPort() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof Addr;
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0) {
      std::perror("closed port");
      std::exit(1);
    }
    FPort = ntohs(Addr.sin_port);
  }
  ~TClosedPort() { ::close(FFd); }
  TClosedPort(const TClosedPort&) = delete;
  TClosedPort& operator=(const TClosedPort&) = delete;
  std::uint16_t Port() const { return FPort; }

 private:
  int FFd = -1;
  std::uint16_t FPort = 0;
};

// A clean activity log (every line ending CR LF) of about MiB mebibytes at Path,
// replacing what is there, whose last line a host appended (so its clean marker is
// in place, as on a site where the service writes a line at every cycle). The scan
// then starts as a fresh process does: its first line copies the whole log.
void MakeLog(const std::string& Path, int MiB) {
  std::remove(Path.c_str());
  std::remove((Path + ".clean").c_str());
  if (MiB <= 0) return;
  const std::string Line = "03/05/24 12:34:56\tUnable to connect to Failing 123\r\n";
  std::string Block;
  while (Block.size() < (1u << 20)) Block += Line;
  std::FILE* F = std::fopen(Path.c_str(), "wb");
  if (F == nullptr) {
    std::perror(Path.c_str());
    std::exit(1);
  }
  for (std::size_t Done = 0; Done < static_cast<std::size_t>(MiB) << 20; Done += Block.size())
    std::fwrite(Block.data(), 1, Block.size(), F);
  std::fclose(F);
  AppendLogEntry(Path, "Waiting for 5 minutes before next request.");
}

// The scanning process's peak RSS must be its own. A process forked from this one
// inherits the high-water mark of this process's memory (the mailboxes held here), and
// exec keeps it; so the scans are started by a small launcher forked before any
// mailbox is built, which forks and execs torvane-scan on request and reports the
// wall time from fork to exit and wait4's ru_maxrss.
class TLauncher {
 public:
  TLauncher() {
    int Req[2], Rep[2];
    if (::pipe(Req) != 0 || ::pipe(Rep) != 0) std::exit(1);
    std::fflush(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      ::close(Req[1]);
      ::close(Rep[0]);
      Serve(Req[0], Rep[1]);
      _exit(0);
    }
    ::close(Req[0]);
    ::close(Rep[1]);
    FRequest = Req[1];
    FReply = Rep[0];
  }
  ~TLauncher() {
    ::close(FRequest);
    ::close(FReply);
    ::waitpid(FPid, nullptr, 0);
  }
  // Root: the machine root (TORVANE_ROOT) the scan runs below.
  // ExpectedExit: torvane-scan's exit code (3: accounts failed, whose reasons it
  // writes to standard error, which then goes to /dev/null as well).
  // Sessions > 0: torvane-scan --sessions Sessions.
  TSample Run(const std::string& Root, const std::string& DataDir, int ExpectedExit = 0, int Sessions = 0) {
    const std::string Request = Root + '\0' + DataDir + '\0' + static_cast<char>('0' + ExpectedExit) +
                                std::to_string(Sessions);
    const std::size_t Len = Request.size();
    if (::write(FRequest, &Len, sizeof Len) != sizeof Len ||
        ::write(FRequest, Request.data(), Len) != static_cast<ssize_t>(Len))
      std::exit(1);
    TSample S{};
    int Status = -1;
    if (::read(FReply, &S, sizeof S) != sizeof S || ::read(FReply, &Status, sizeof Status) != sizeof Status)
      std::exit(1);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != ExpectedExit) {
      std::fprintf(stderr, "torvane-scan failed (status %d); is it built in %s?\n", Status, TORVANE_BIN_DIR);
      std::exit(1);
    }
    return S;
  }

 private:
  static void Serve(int In, int Out) {
    const std::string Program = std::string(TORVANE_BIN_DIR) + "/torvane-scan";
    std::size_t Len;
    while (::read(In, &Len, sizeof Len) == sizeof Len) {
      std::string Request(Len, '\0');
      if (::read(In, Request.data(), Len) != static_cast<ssize_t>(Len)) return;
      const std::size_t First = Request.find('\0'), Second = Request.find('\0', First + 1);
      const std::string Root = Request.substr(0, First);
      const std::string DataDir = Request.substr(First + 1, Second - First - 1);
      const bool Quiet = Request[Second + 1] != '0';
      const std::string Sessions = Request.substr(Second + 2);
      const auto Start = std::chrono::steady_clock::now();
      const pid_t Pid = ::fork();
      if (Pid == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
        if (Quiet && std::freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
        ::setenv("TORVANE_ROOT", Root.c_str(), 1);
        if (Sessions != "0")
          ::execl(Program.c_str(), Program.c_str(), "--datadir", DataDir.c_str(), "--sessions", Sessions.c_str(),
                  static_cast<char*>(nullptr));
        else
          ::execl(Program.c_str(), Program.c_str(), "--datadir", DataDir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int Status = -1;
      rusage Usage{};
      if (Pid > 0) ::wait4(Pid, &Status, 0, &Usage);
      const auto Cpu = [](const timeval& T) { return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_usec) / 1e6; };
      TSample S{std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count(), Usage.ru_maxrss,
                Cpu(Usage.ru_utime) + Cpu(Usage.ru_stime)};
      if (::write(Out, &S, sizeof S) != sizeof S || ::write(Out, &Status, sizeof Status) != sizeof Status) return;
    }
  }

  pid_t FPid = -1;
  int FRequest = -1;
  int FReply = -1;
};

template <typename T>
T Median(std::vector<T> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

}  // namespace

// "trace": two sessions, one after the other, on one server over the 50 ms link with
// PIPELINING offered, each with a few messages, their POP3 conversations printed
// (torvane-scan --trace) with the milliseconds since the run began: the first learns
// the server's CAPA answer, the second sends CAPA, USER and PASS in one flight because
// it was remembered (TVN_Pop3Servers.txt), then STAT, UIDL and LIST in the next.
int TraceTwoSessions() {
  testkit::TempRoot Root;
  Root.WriteFile("etc/machine-id", "9a8b7c6d5e4f30211203f4e5d6c7b8a9\n");
  Root.WriteFile("etc/torvane/online", "1\n");
  testkit::SmtpTestServer Smtp;
  std::vector<std::unique_ptr<testkit::Pop3TestServer>> Servers;
  Servers.push_back(std::make_unique<testkit::Pop3TestServer>());
  Servers[0]->SetPipelining(true);
  bench::TDelayProxy::TOptions Link;
  Link.OneWay = std::chrono::milliseconds(25);
  bench::TDelayProxy Proxy(Servers[0]->Port(), Link);
  WriteTables(Root.DataDir(), Servers, {Proxy.Port()}, Smtp.Port(), "");
  // The scan runs under a small Python program that stamps each POP3 line of the trace
  // with the milliseconds since it started the scan.
  const std::string Stamp =
      "python3 -c 'import subprocess,sys,time\n"
      "t=time.monotonic()\n"
      "p=subprocess.Popen(sys.argv[1:],stdout=subprocess.DEVNULL,stderr=subprocess.PIPE,text=True,bufsize=1)\n"
      "for l in p.stderr:\n"
      " if l.startswith(\"POP3\"): print(\"%6.0f ms  %s\" % ((time.monotonic()-t)*1000, l), end=\"\", flush=True)\n"
      "sys.exit(p.wait())' ";
  std::mt19937 Rng(1);
  for (int Session = 1; Session <= 2; ++Session) {
    std::vector<std::string> Mailbox;
    for (int I = 0; I < 3; ++I) Mailbox.push_back(MakeMessage(10 * 1024, I, Rng));
    Servers[0]->SetMessages(Mailbox);
    std::printf("== session %d: %s\n", Session,
                Session == 1 ? "the server is not known yet" : "the server's CAPA answer is remembered");
    std::fflush(stdout);
    const std::string Command = "TORVANE_ROOT='" + Root.Dir().string() + "' " + Stamp + "'" + TORVANE_BIN_DIR +
                                "/torvane-scan' --trace --datadir '" + Root.DataDir() + "'";
    if (std::system(Command.c_str()) != 0 || Servers[0]->MessageCount() != 0) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "trace") return TraceTwoSessions();
  TLauncher Launcher;  // first, while this process is still small
  std::vector<std::string> Args(argv + 1, argv + argc);
  const auto KeepSwitch = std::find(Args.begin(), Args.end(), "--keep");
  const bool KeepAll = KeepSwitch != Args.end();
  if (KeepAll) Args.erase(KeepSwitch);
  const int Runs = !Args.empty() ? std::max(1, std::atoi(Args[0].c_str())) : 5;
  const std::string Only = Args.size() > 1 ? Args[1] : "";
  const TScenario Scenarios[] = {
      {"1000 x 10 KB", 1, 1000, 10 * 1024, 1.0, 0},
      {"100 x 1 MB", 1, 100, 1024 * 1024, 0, 0},
      {"1 x 50 MB", 1, 1, 50 * 1024 * 1024, 0, 200},
      // Read side by side at the default of 16 sessions: the many-mailbox memory target.
      {.Name = "20 accounts x 50", .Accounts = 20, .MessagesPerAccount = 50, .MessageSize = 10 * 1024,
       .MaxSeconds = 0, .MinMBps = 0, .MaxRssMB = 16},
      {"1000 x 10 KB no UIDL", 1, 1000, 10 * 1024, 0, 0, true},
      {"POP3S 1000 x 10 KB", 1, 1000, 10 * 1024, 0, 0, false, "1000 x 10 KB"},
      {"POP3S 1 x 50 MB", 1, 1, 50 * 1024 * 1024, 0, 0, false, "1 x 50 MB"},
      {"TLS 1000 x 10 KB", 1, 1000, 10 * 1024, 0, 0, false, "1000 x 10 KB", true},
      {"TLS 1 x 50 MB", 1, 1, 50 * 1024 * 1024, 0, 0, false, "1 x 50 MB", true},
      {.Name = "50ms PIPELINING", .Accounts = 1, .MessagesPerAccount = 1000, .MessageSize = 10 * 1024,
       .MaxSeconds = 0, .MinMBps = 0, .RttMs = 50, .MaxFloorRatio = 1.25, .MaxRuns = 3, .LocalOf = "1000 x 10 KB"},
      {.Name = "50ms no PIPELINING", .Accounts = 1, .MessagesPerAccount = 1000, .MessageSize = 10 * 1024,
       .MaxSeconds = 0, .MinMBps = 0, .RttMs = 50, .StripPipelining = true, .MaxFloorRatio = 1.05, .MaxRuns = 1},
      {.Name = "50ms 200Mbit 50MB", .Accounts = 1, .MessagesPerAccount = 1, .MessageSize = 50 * 1024 * 1024,
       .MaxSeconds = 0, .MinMBps = 0, .RttMs = 50, .Mbit = 200, .MaxFloorRatio = 1.1, .MaxRuns = 3},
      {.Name = "1000 failing", .Accounts = 1000, .MessagesPerAccount = 0, .MessageSize = 0, .MaxSeconds = 0,
       .MinMBps = 0, .MaxRuns = 5, .Failing = true},
      {.Name = "1000 failing 50MB log", .Accounts = 1000, .MessagesPerAccount = 0, .MessageSize = 0,
       .MaxSeconds = 0, .MinMBps = 0, .MaxRuns = 5, .Failing = true, .LogMiB = 50, .EmptyLogOf = "1000 failing",
       .MaxEmptyLogRatio = 1.2},
      {.Name = "greet 0 ms keep", .Accounts = 1, .MessagesPerAccount = 1000, .MessageSize = 10 * 1024,
       .MaxSeconds = 0, .MinMBps = 0, .Keep = 1},
      {.Name = "greet 250 ms keep", .Accounts = 1, .MessagesPerAccount = 1000, .MessageSize = 10 * 1024,
       .MaxSeconds = 0, .MinMBps = 0, .GreetMs = 250, .Keep = 1, .GreetOf = "greet 0 ms keep"},
      {.Name = "greet 250 ms x 49 keep", .Accounts = 1, .MessagesPerAccount = 49, .MessageSize = 10 * 1024,
       .MaxSeconds = 0, .MinMBps = 0, .GreetMs = 250, .Keep = 1},
      {.Name = "greet 250 ms x 49 off", .Accounts = 1, .MessagesPerAccount = 49, .MessageSize = 10 * 1024,
       .MaxSeconds = 0, .MinMBps = 0, .MaxRuns = 1, .GreetMs = 250, .Keep = 0},
      {.Name = "50ms 200 empty", .Accounts = 200, .MessagesPerAccount = 0, .MessageSize = 0, .MaxSeconds = 0,
       .MinMBps = 0, .RttMs = 50, .MaxFloorRatio = 1.5, .MaxRuns = 3, .Hosts = 2, .FloorAtOnce = 16,
       .MaxRssMB = 16, .WarmUp = true},
      {.Name = "50ms 200 x 1", .Accounts = 200, .MessagesPerAccount = 1, .MessageSize = 5 * 1024, .MaxSeconds = 0,
       .MinMBps = 0, .RttMs = 50, .MaxFloorRatio = 1.5, .MaxRuns = 3, .Hosts = 2, .FloorAtOnce = 16,
       .MaxRssMB = 16, .WarmUp = true},
      // One session at a time: an empty mailbox cost 3.5 round trips before CAPA was
      // remembered, against the floor's 2.5; so "no slower than before" is <= 1.4 x floor.
      {.Name = "50ms 200 empty K=1", .Accounts = 200, .MessagesPerAccount = 0, .MessageSize = 0, .MaxSeconds = 0,
       .MinMBps = 0, .RttMs = 50, .MaxFloorRatio = 1.4, .MaxRuns = 1, .Hosts = 2, .Sessions = 1, .FloorAtOnce = 1,
       .MaxRssMB = 16, .WarmUp = true},
  };

  testkit::TempRoot Root;
  Root.WriteFile("etc/machine-id", "9a8b7c6d5e4f30211203f4e5d6c7b8a9\n");
  Root.WriteFile("etc/torvane/online", "1\n");
  const std::string DataDir = Root.DataDir();
  testkit::SmtpTestServer Smtp;
  Smtp.SetKeepData(false);
  testkit::TestPki Pki;
  const testkit::TTestCert Cert = Pki.Issue();
  testkit::SmtpTestServer SmtpTls;
  SmtpTls.SetKeepData(false);
  SmtpTls.EnableTls(testkit::SmtpTestServer::TTls::StartTls, Cert.CertFile, Cert.KeyFile);
  testkit::SmtpTestServer SmtpSlow;
  SmtpSlow.SetKeepData(false);
  SmtpSlow.SetGreetingDelay(std::chrono::milliseconds(250));
  std::vector<std::pair<std::string, double>> PlainTimes;

  std::printf("%-20s %8s %9s %10s %10s %10s %10s %12s %8s %8s %8s  %s\n", "scenario", "messages", "MB", "median s",
              "cpu s", "msgs/s", "MB/s", "peak RSS MB", "x plain", "floor s", "x floor", "targets");
  std::fflush(stdout);
  bool AllMet = true;
  for (const auto& Sc : Scenarios) {
    if (!Only.empty() && std::string(Sc.Name).find(Only) == std::string::npos) continue;
    std::mt19937 Rng(1);
    std::vector<std::string> Mailbox;
    for (int I = 0; I < Sc.MessagesPerAccount; ++I) Mailbox.push_back(MakeMessage(Sc.MessageSize, I, Rng));
    std::size_t Bytes = 0;
    for (const auto& M : Mailbox) Bytes += M.size();
    Bytes *= static_cast<std::size_t>(Sc.Accounts);
    const int Total = Sc.Accounts * Sc.MessagesPerAccount;

    std::vector<std::unique_ptr<testkit::Pop3TestServer>> Servers;
    const bool Tls = Sc.PlainOf != nullptr;
    testkit::SmtpTestServer& Internal = Sc.SmtpTls ? SmtpTls : Sc.GreetMs > 0 ? SmtpSlow : Smtp;
    const bool Keep = Sc.Keep < 0 ? KeepAll : Sc.Keep == 1;
    std::vector<std::unique_ptr<bench::TDelayProxy>> Proxies;
    std::vector<std::uint16_t> Ports;
    std::optional<TClosedPort> Closed;
    if (Sc.Failing) Closed.emplace();
    for (int A = 0; A < Sc.Accounts && !Sc.Failing; ++A) {
      // A user of its own: one host and one user are one mailbox, read once a run.
      Servers.push_back(std::make_unique<testkit::Pop3TestServer>("user" + std::to_string(A + 1), "secret"));
      // As Dovecot, Cyrus and Courier do.
      Servers.back()->SetPipelining(true);
      if (Sc.NoUidl) Servers.back()->Script("UIDL", testkit::Pop3Action::Reply("-ERR no UIDL"));
      if (Tls) Servers.back()->EnableTls(testkit::Pop3TestServer::TTls::Implicit, Cert.CertFile, Cert.KeyFile);
      Ports.push_back(Servers.back()->Port());
      if (Sc.RttMs > 0) {
        bench::TDelayProxy::TOptions Link;
        Link.OneWay = std::chrono::microseconds(Sc.RttMs * 1000 / 2);
        Link.BitsPerSecond = Sc.Mbit * 1e6;
        Link.StripPipelining = Sc.StripPipelining;
        Proxies.push_back(std::make_unique<bench::TDelayProxy>(Servers.back()->Port(), Link));
        Ports.back() = Proxies.back()->Port();
      }
    }
    if (Sc.Failing)
      WriteFailingTables(DataDir, Sc.Accounts, Closed->Port(), Internal.Port());
    else
      WriteTables(DataDir, Servers, Ports, Internal.Port(), Tls ? Pki.CaFile() : "", Sc.SmtpTls, Keep, Sc.Hosts);
    const int ScenarioRuns = Sc.MaxRuns > 0 ? std::min(Runs, Sc.MaxRuns) : Runs;

    // The floor, with the same mailbox over the same link.
    double Floor = 0;
    if (Sc.RttMs > 0) {
      const double Rtt = Sc.RttMs / 1000.0;
      if (FloorKind(Sc) == TFloorKind::Bandwidth) {
        Floor = static_cast<double>(Bytes) * 8 / (Sc.Mbit * 1e6) + 2 * Rtt;
      } else if (FloorKind(Sc) == TFloorKind::ManyMailboxes) {
        std::vector<bench::TFloorMailbox> Boxes;
        for (std::size_t I = 0; I < Servers.size(); ++I)
          Boxes.push_back({Ports[I], Servers[I]->User(), Servers[I]->Password()});
        std::vector<double> Floors;
        for (int R = 0; R < ScenarioRuns; ++R) {
          for (auto& S : Servers) S->SetMessages(Mailbox);
          Floors.push_back(bench::ManyMailboxesFloor(Boxes, Sc.FloorAtOnce));
          for (auto& S : Servers)
            if (S->MessageCount() != 0) {
              std::fprintf(stderr, "%s: the floor client left messages behind\n", Sc.Name);
              return 1;
            }
        }
        Floor = Median(Floors);
      } else {
        std::vector<double> Floors;
        for (int R = 0; R < ScenarioRuns; ++R) {
          Servers[0]->SetMessages(Mailbox);
          Floors.push_back(FloorKind(Sc) == TFloorKind::Pipelined
                               ? bench::PipelinedFloor(Ports[0], Servers[0]->User(), Servers[0]->Password())
                               : bench::AwaitedFloor(Ports[0], Servers[0]->User(), Servers[0]->Password()));
          if (Servers[0]->MessageCount() != 0) {
            std::fprintf(stderr, "%s: the floor client left messages behind\n", Sc.Name);
            return 1;
          }
        }
        Floor = Median(Floors);
      }
    }

    std::vector<double> Times, CpuTimes;
    std::vector<long> Rss;
    if (Sc.WarmUp) {
      for (auto& S : Servers) S->SetMessages(Mailbox);
      Launcher.Run(Root.Dir().string(), DataDir, 0, Sc.Sessions);
    }
    for (int R = 0; R < ScenarioRuns; ++R) {
      for (auto& S : Servers) S->SetMessages(Mailbox);
      const std::size_t Before = Internal.MessageCount();
      const std::string LogPath = DataDir + "TVN.log";
      if (Sc.Failing) MakeLog(LogPath, Sc.LogMiB);
      const TSample Sample = Launcher.Run(Root.Dir().string(), DataDir, Sc.Failing ? 3 : 0, Sc.Sessions);
      if (Sc.Failing) {
        const std::string Log = testkit::ReadFile(LogPath);
        const std::string Summary = "\tScan Done. Results: New Messages: 0 Accounts checked: " +
                                    std::to_string(Sc.Accounts) + "\r\n";
        if (Log.size() < Summary.size() || Log.compare(Log.size() - Summary.size(), Summary.size(), Summary) != 0 ||
            testkit::ReadFile(Root.Path("var/log/torvane/test.log")) != Log) {
          std::fprintf(stderr, "%s: run %d did not end with the summary line, or test.log differs from TVN.log\n",
                       Sc.Name, R + 1);
          return 1;
        }
      }
      bool Empty = true;
      for (auto& S : Servers) Empty = Empty && S->MessageCount() == 0;
      if (Internal.MessageCount() - Before != static_cast<std::size_t>(Total) || !Empty) {
        std::fprintf(stderr, "%s: run %d did not move every message (%zu delivered)\n", Sc.Name, R + 1,
                     Internal.MessageCount() - Before);
        return 1;
      }
      Times.push_back(Sample.Seconds);
      CpuTimes.push_back(Sample.CpuSeconds);
      Rss.push_back(Sample.MaxRssKiB);
    }
    const double T = Median(Times);
    const double MB = static_cast<double>(Bytes) / (1024.0 * 1024.0);
    const double PeakMB = static_cast<double>(*std::max_element(Rss.begin(), Rss.end())) / 1024.0;
    std::string Verdict;
    auto Check = [&](bool Met, const std::string& What) {
      Verdict += (Met ? "ok " : "MISSED ") + What + "; ";
      AllMet = AllMet && Met;
    };
    if (Sc.MaxSeconds > 0) Check(T <= Sc.MaxSeconds, "<= " + std::to_string(Sc.MaxSeconds).substr(0, 3) + " s");
    if (Sc.MinMBps > 0) Check(MB / T >= Sc.MinMBps, ">= " + std::to_string(static_cast<int>(Sc.MinMBps)) + " MB/s");
    std::string Ratio = "-";
    if (Sc.EmptyLogOf) {
      const auto Empty = std::find_if(PlainTimes.begin(), PlainTimes.end(),
                                      [&](const auto& P) { return P.first == Sc.EmptyLogOf; });
      if (Empty != PlainTimes.end()) {
        Ratio = std::to_string(T / Empty->second).substr(0, 4);
        Check(T <= Sc.MaxEmptyLogRatio * Empty->second,
              "<= " + std::to_string(Sc.MaxEmptyLogRatio).substr(0, 3) + " x no log");
      }
    }
    if (Tls) {
      const auto Plain = std::find_if(PlainTimes.begin(), PlainTimes.end(),
                                      [&](const auto& P) { return P.first == Sc.PlainOf; });
      if (Plain != PlainTimes.end()) {
        Ratio = std::to_string(T / Plain->second).substr(0, 4);
        if (!Sc.SmtpTls) Check(T <= 1.5 * Plain->second, "<= 1.5 x plain");
      }
      Check(PeakMB <= 16.0, "RSS <= 12 + 4 MB");
    } else {
      PlainTimes.emplace_back(Sc.Name, T);
      // The RSS target is for moving mail; 1000 accounts' tables are memory of their own.
      if (Sc.MaxRssMB > 0)
        Check(PeakMB <= Sc.MaxRssMB, "RSS <= " + std::to_string(static_cast<int>(Sc.MaxRssMB)) + " MB");
      else if (!Sc.Failing)
        Check(PeakMB <= 10.0, "RSS <= 10 MB");
    }
    if (Sc.GreetOf) {
      const auto Instant = std::find_if(PlainTimes.begin(), PlainTimes.end(),
                                        [&](const auto& P) { return P.first == Sc.GreetOf; });
      if (Instant != PlainTimes.end()) {
        Ratio = std::to_string(T / Instant->second).substr(0, 4);
        Check(T <= 1.5 * Instant->second, "<= 1.5 x instant greeting");
      }
    }
    std::string FloorText = "-", FloorRatio = "-";
    if (Floor > 0) {
      FloorText = std::to_string(Floor).substr(0, 6);
      FloorRatio = std::to_string(T / Floor).substr(0, 4);
      Check(T <= Sc.MaxFloorRatio * Floor, "<= " + std::to_string(Sc.MaxFloorRatio).substr(0, 4) + " x floor");
    }
    std::printf("%-20s %8d %9.1f %10.3f %10.3f %10.0f %10.1f %12.1f %8s %8s %8s  %s\n", Sc.Name, Total, MB, T,
                Median(CpuTimes), Total / T, MB / T, PeakMB, Ratio.c_str(), FloorText.c_str(), FloorRatio.c_str(),
                Verdict.c_str());
    // The floor client hands nothing to an SMTP server; the scan hands over every message
    // on its own connection. Beside the floor, what the link adds to the same scan on
    // loopback (measured in this run), without a target.
    if (Floor > 0 && Sc.LocalOf) {
      const auto Local = std::find_if(PlainTimes.begin(), PlainTimes.end(),
                                      [&](const auto& P) { return P.first == Sc.LocalOf; });
      if (Local != PlainTimes.end())
        std::printf("%-20s %.3f s = %.2f x (floor %.3f s + the same scan on loopback %.3f s)\n", "", T,
                    T / (Floor + Local->second), Floor, Local->second);
    }
    std::fflush(stdout);
  }
  std::printf("%s (%d runs per scenario, medians; peak RSS is the largest of the runs; SMTPKeepConnection %s)\n",
              AllMet ? "all targets met" : "some targets missed", Runs, KeepAll ? "on" : "off where not named");

  // The ledger alone, as a session uses it: 1000 appends, then the rewrite with fsync.
  if (Only.empty() || std::string("ledger").find(Only) != std::string::npos) {
    std::vector<double> Appends, Commits;
    for (int R = 0; R < Runs; ++R) {
      const std::string Path = DataDir + TDeliveryLedger::FileName(999);
      std::remove(Path.c_str());
      TDeliveryLedger Ledger;
      Ledger.Open(Path, TDeliveryLedger::MailboxKey("127.0.0.1", "user"), "");
      std::unordered_set<std::string> OnServer;
      const auto Start = std::chrono::steady_clock::now();
      for (int I = 0; I < 1000; ++I) {
        const std::string Id = "uid-" + std::to_string(I);
        Ledger.Record(Id, 10 * 1024, 1751356800 + I);
        OnServer.insert(Id);
      }
      const auto Appended = std::chrono::steady_clock::now();
      Ledger.Commit(OnServer);
      const auto Done = std::chrono::steady_clock::now();
      Appends.push_back(std::chrono::duration<double, std::micro>(Appended - Start).count() / 1000);
      Commits.push_back(std::chrono::duration<double, std::milli>(Done - Appended).count());
    }
    std::printf("delivery ledger: %.1f us per message (one append), %.2f ms per session (rewrite + fsync of "
                "1000 ids); medians of %d\n",
                Median(Appends), Median(Commits), Runs);
  }
  return AllMet ? 0 : 2;
}
