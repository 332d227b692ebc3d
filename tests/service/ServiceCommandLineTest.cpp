// TorvaneService's management commands end to end: the real program against a
// stand-in systemctl below a test root, with their exact output and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/ServiceHarness.h"
#include "support/TempRoot.h"

namespace {

using namespace testkit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* Unit = "TorvaneService.service";

// Each test gets a fresh TempRoot and a TFakeSystemctl bound to it. The program's unit file, its
// argument file and its event log are then read below that root, and the systemctl calls are
// recorded there.
class ServiceCommandLineTest : public ::testing::Test {
 protected:
  // Runs the built service program with Args and returns its exit code and captured output, so
  // each test checks the exact text a user would see.
  TProgramResult Run(const std::vector<std::string>& Args) {
    return RunProgram(ServiceProgram(), Args);
  }
  std::filesystem::path UnitFile() const {
    return Root.Path("etc/systemd/system/TorvaneService.service");
  }
  // Installs the service as a precondition for a test. It then clears the recorded calls, so later
  // call checks see only what the test itself triggers. A failed ASSERT here returns from this
  // helper only, and the calling test keeps running.
  void Install() {
    ASSERT_EQ(Run({"/install"}).Output, "Service installed.\n");
    Systemctl.ClearCalls();
  }
  // Gives the ExecStart line of the unit file without its newline, or an empty string if there is
  // none. For "...\nExecStart=/x\nUser=root" it yields "ExecStart=/x". If that line is the last
  // one and has no newline, find returns npos, and substr then takes the rest of the text.
  std::string ExecStartLine() const {
    const std::string Text = ReadFile(UnitFile());
    const auto At = Text.find("ExecStart=");
    return At == std::string::npos ? "" : Text.substr(At, Text.find('\n', At) - At);
  }

  // Members are built in declaration order, so Root exists before Systemctl takes it in its
  // initializer. Root is also destroyed after Systemctl.
  TempRoot Root;
  TFakeSystemctl Systemctl{Root};
};

TEST_F(ServiceCommandLineTest, InstallWritesTheUnitAndEnablesItForAutomaticStart) {
  const auto Result = Run({"/install"});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Output, "Service installed.\n");
  // Install reloads the unit files first and then enables the unit, in exactly this order and with
  // no other systemctl calls.
  EXPECT_THAT(Systemctl.Calls(), ElementsAre("daemon-reload", "enable TorvaneService.service"));
  EXPECT_TRUE(Systemctl.Enabled(Unit));

  const std::string Text = ReadFile(UnitFile());
  EXPECT_THAT(Text, HasSubstr("\nDescription=Torvane Service\n"));
  EXPECT_THAT(Text, HasSubstr("\nType=notify\n"));
  EXPECT_THAT(Text, HasSubstr("\nUser=root\n"));
  EXPECT_THAT(Text, HasSubstr("\nKillMode=process\n"));
  // canonical resolves symlinks and relative parts, so the expected line holds the program's
  // resolved absolute path.
  EXPECT_EQ(ExecStartLine(), "ExecStart=" + std::filesystem::canonical(ServiceProgram()).string())
      << "a path without a space is registered as it is, without arguments";
}

// The second install fails with result code 3 and the system's text for an existing service. The
// exit code stays 0: install errors are printed, unlike the start failures further down, which
// exit with 1.
TEST_F(ServiceCommandLineTest, InstallOfAnInstalledServiceReportsResultCode3) {
  Install();
  const auto Result = Run({"/install"});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Output, "Service install error (3) :\nThe specified service already exists.\n");
}

// The copy sits in a folder whose name contains a space, and it is run with the "-install"
// spelling. The expected ExecStart wraps the whole path in double quotes.
TEST_F(ServiceCommandLineTest, APathWithASpaceIsRegisteredInQuotes) {
  const auto Folder = Root.Path("my programs");
  std::filesystem::create_directories(Folder);
  const auto Copy = Folder / "TorvaneService";
  std::filesystem::copy_file(ServiceProgram(), Copy);
  const auto Result = RunProgram(Copy.string(), {"-install"});
  EXPECT_EQ(Result.Output, "Service installed.\n");
  EXPECT_EQ(ExecStartLine(), "ExecStart=\"" + Copy.string() + "\"");
}

TEST_F(ServiceCommandLineTest, TheUnitPassesSystemdVerification) {
  const char* Analyze = "/usr/bin/systemd-analyze";
  // The test is skipped when systemd-analyze cannot be run. Otherwise both the plain path and the
  // path with a space must give a unit that "verify" accepts.
  if (access(Analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed (scripts/deps installs systemd)";
  const auto Folder = Root.Path("my programs");
  std::filesystem::create_directories(Folder);
  std::filesystem::copy_file(ServiceProgram(), Folder / "TorvaneService");
  for (const auto& Program : {ServiceProgram(), (Folder / "TorvaneService").string()}) {
    // A unit left from the previous program would make this install report code 3 instead of
    // "Service installed.", so it is removed first.
    std::filesystem::remove(UnitFile());
    ASSERT_EQ(RunProgram(Program, {"/install"}).Output, "Service installed.\n");
    const auto Verify = RunProgram(Analyze, {"verify", UnitFile().string()});
    // On failure the message shows which program wrote the unit and the unit's full text.
    EXPECT_EQ(Verify.ExitCode, 0) << Program << "\n" << ReadFile(UnitFile());
  }
}

TEST_F(ServiceCommandLineTest, EverySpellingOfASwitchIsFoundAndABareWordIsNot) {
  // Either prefix character, '-' or '/', works, and the letter case of the switch name is ignored.
  for (const char* Arg : {"-install", "/INSTALL", "/Install", "-InStAlL"}) {
    std::error_code Ec;
    // Removes the unit from the previous spelling, so that each install starts from no unit.
    std::filesystem::remove(UnitFile(), Ec);
    EXPECT_EQ(Run({Arg}).Output, "Service installed.\n") << Arg;
  }
  std::filesystem::remove(UnitFile());
  // A word without a prefix is not a switch: nothing is printed, nothing is installed, and the
  // exit code is 0.
  const auto Bare = Run({"install"});
  EXPECT_EQ(Bare.ExitCode, 0);
  EXPECT_EQ(Bare.Output, "") << "no switch: the program goes to the dispatcher";
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
}

TEST_F(ServiceCommandLineTest, OnlyTheFirstSwitchInSearchOrderRuns) {
  // STOP is searched before INSTALL: nothing is installed, and stopping a service
  // that does not exist is an unhandled error.
  const auto StopFirst = Run({"/install", "/stop"});
  // Exit code 1 with "System Error" text is how an unhandled error ends the program, unlike the
  // printed install and uninstall errors.
  EXPECT_EQ(StopFirst.ExitCode, 1);
  EXPECT_EQ(StopFirst.Output,
            "System Error.  Code: 1060.\nThe specified service does not exist as an installed service.\n");
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));

  // With the service installed, START is also searched before INSTALL, so only the start runs and
  // no "Service installed." line appears.
  Install();
  const auto StartFirst = Run({"/install", "/start"});
  EXPECT_EQ(StartFirst.Output, "Service is not run, trying to start.\nStarting service.\n");
  // Contains is used instead of ElementsAre because the start also queries the state first, as the
  // exact list in the start test shows.
  EXPECT_THAT(Systemctl.Calls(), ::testing::Contains("start TorvaneService.service"));
}

// Uninstall of an unknown service prints result code 2 with the system's text and exits 0. Install
// uses 3 for its own error.
TEST_F(ServiceCommandLineTest, UninstallOfAServiceThatIsNotInstalledReportsResultCode2) {
  const auto Result = Run({"/uninstall"});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Output,
            "Service uninstall error (2) :\n"
            "The specified service does not exist as an installed service.\n");
}

TEST_F(ServiceCommandLineTest, UninstallOfAStoppedServiceDisablesAndRemovesIt) {
  Install();
  const auto Result = Run({"/uninstall"});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Output, "Service uninstalled.\n");
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_FALSE(Systemctl.Enabled(Unit));
  // The single state query finds the service inactive. No stop is requested, and the unit is
  // disabled before the reload.
  EXPECT_THAT(Systemctl.Calls(),
              ElementsAre("show --property=ActiveState TorvaneService.service",
                          "disable TorvaneService.service", "daemon-reload"));
}

TEST_F(ServiceCommandLineTest, UninstallStopsARunningServiceFirst) {
  struct TCase {
    int StopDelay;
    const char* Output;
  };
  const TCase Cases[] = {
      // Still stopping when the stop request returns: one dot per query.
      {1,
       "Service Torvane Service is not stop. Trying stop.\n"
       ".Service Torvane Service is stopped.\n"
       "Service uninstalled.\n"},
      // Already stopped when the stop request returns: the progress is told so before
      // the wait and again after it.
      {0,
       "Service Torvane Service is not stop. Trying stop.\n"
       "Service Torvane Service is stopped.\n"
       "Service Torvane Service is stopped.\n"
       "Service uninstalled.\n"},
  };
  for (const auto& Case : Cases) {
    std::error_code Ec;
    // Removing any unit left by a failed earlier case lets Install print "Service installed." for
    // every case.
    std::filesystem::remove(UnitFile(), Ec);
    Install();
    // Marking the unit active makes uninstall stop it before removing it. The stop delay decides
    // what the progress output shows.
    Systemctl.SetActiveState(Unit, "active");
    Systemctl.SetStopDelay(Case.StopDelay);
    const auto Result = Run({"/uninstall"});
    EXPECT_EQ(Result.ExitCode, 0);
    EXPECT_EQ(Result.Output, Case.Output) << "stop delay " << Case.StopDelay;
    // After the uninstall, TFakeSystemctl reports the unit inactive and the unit file is gone.
    EXPECT_EQ(Systemctl.ActiveState(Unit), "inactive");
    EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  }
}

TEST_F(ServiceCommandLineTest, StartPassesItsArgumentsAndDoesNotWait) {
  Install();
  const auto Result = Run({"/start", "a", "b"});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Output, "Service is not run, trying to start.\nStarting service.\n");
  // The two state queries come before the start request. The output shows that the program only
  // asks for the start and does not wait for the service to run.
  EXPECT_THAT(Systemctl.Calls(), ElementsAre("show --property=ActiveState TorvaneService.service",
                                             "show --property=ActiveState TorvaneService.service",
                                             "start TorvaneService.service"));
  // Each argument is stored with a terminating NUL, so "a" and "b" become the four bytes
  // a,\0,b,\0. The length 4 is needed because the string would otherwise end at the first \0.
  EXPECT_EQ(ReadFile(Root.Path("run/torvane/TorvaneService.args")), std::string("a\0b\0", 4));
  // The unit is left active, so the next start finds it running and does nothing.
  EXPECT_EQ(Systemctl.ActiveState(Unit), "active");

  // Started again while it runs: nothing is done.
  const auto Again = Run({"-START"});
  EXPECT_EQ(Again.ExitCode, 0);
  EXPECT_EQ(Again.Output, "Service is not stop.\n");
}

TEST_F(ServiceCommandLineTest, StartWithoutArgumentsLeavesNoArgumentFile) {
  Install();
  // An argument file from an earlier start is planted here. A start without arguments must remove
  // it, so the old "old" argument does not reach the next run.
  Root.WriteFile("run/torvane/TorvaneService.args", std::string("old\0", 4));
  EXPECT_EQ(Run({"/start"}).Output, "Service is not run, trying to start.\nStarting service.\n");
  EXPECT_FALSE(std::filesystem::exists(Root.Path("run/torvane/TorvaneService.args")));
}

TEST_F(ServiceCommandLineTest, StartFailuresAreUnhandledErrorsWithExitCode1) {
  const auto NotInstalled = Run({"/start"});
  EXPECT_EQ(NotInstalled.ExitCode, 1);
  EXPECT_EQ(NotInstalled.Output,
            "System Error.  Code: 1060.\nThe specified service does not exist as an installed service.\n");

  Install();
  // Once systemctl fails the start command, the failure comes after the "trying to start" line.
  // The state query has already succeeded, and the failure is reported with code 1053 and the
  // timeout text.
  Systemctl.FailCommand("start");
  const auto Refused = Run({"/start"});
  EXPECT_EQ(Refused.ExitCode, 1);
  EXPECT_EQ(Refused.Output,
            "Service is not run, trying to start.\n"
            "System Error.  Code: 1053.\n"
            "The service did not respond to the start or control request in a timely fashion.\n");
}

TEST_F(ServiceCommandLineTest, StopWaitsWithADotPerQueryUntilTheServiceHasStopped) {
  struct TCase {
    int StopDelay;
    const char* Output;
  };
  const TCase Cases[] = {
      {2, "Service is not stop, trying to stop.\n.\nService stopped.\n"},
      // Stopped within the first 100 ms: an empty line.
      {0, "Service is not stop, trying to stop.\n\nService stopped.\n"},
  };
  Install();
  for (const auto& Case : Cases) {
    // The same installed unit is reused for each case, set running again before each stop.
    Systemctl.SetActiveState(Unit, "active");
    Systemctl.SetStopDelay(Case.StopDelay);
    const auto Result = Run({"/stop"});
    EXPECT_EQ(Result.ExitCode, 0);
    EXPECT_EQ(Result.Output, Case.Output) << "stop delay " << Case.StopDelay;
    EXPECT_EQ(Systemctl.ActiveState(Unit), "inactive");
  }
  // The stop is requested with --no-block; the waiting and the dots come from the program's own
  // state queries.
  EXPECT_THAT(Systemctl.Calls(), ::testing::Contains("stop --no-block TorvaneService.service"));

  // The service is already inactive, so only "Service stopped." is printed.
  const auto AlreadyStopped = Run({"/stop"});
  EXPECT_EQ(AlreadyStopped.ExitCode, 0);
  EXPECT_EQ(AlreadyStopped.Output, "Service stopped.\n");
}

// The text of a unit file without its first line (the comment that says who wrote it).
std::string WithoutFirstLine(const std::string& Text) { return Text.substr(Text.find('\n') + 1); }

std::string PackagedUnitText() {
  // The packaged unit is read from the debian folder below TORVANE_SOURCE_DIR.
  return ReadFile(std::filesystem::path(TORVANE_SOURCE_DIR) / "debian/torvane.TorvaneService.service");
}

TEST_F(ServiceCommandLineTest, ThePackagesUnitIsTheOneInstallWrites) {
  // The program where the package puts it, below the test root.
  const auto Sbin = Root.Path("usr/sbin");
  std::filesystem::create_directories(Sbin);
  std::filesystem::copy_file(ServiceProgram(), Sbin / "TorvaneService");
  // The program is run from usr/sbin below the test root, so its ExecStart differs from the
  // packaged one only by the root prefix.
  ASSERT_EQ(RunProgram((Sbin / "TorvaneService").string(), {"/install"}).Output, "Service installed.\n");

  std::string Written = ReadFile(UnitFile());
  // Root.Path("") gives the root prefix, possibly with a trailing slash; the erase below handles
  // both forms.
  const std::string RootPrefix = Root.Path("").string();
  const auto At = Written.find("ExecStart=" + RootPrefix);
  ASSERT_NE(At, std::string::npos) << Written;
  // At + 10 skips the ten characters of "ExecStart=". With a prefix "/tmp/r/", six characters
  // "/tmp/r" are erased, so the slash before usr stays and the line becomes
  // "ExecStart=/usr/sbin/TorvaneService".
  Written.erase(At + 10, RootPrefix.size() - (RootPrefix.back() == '/' ? 1 : 0));
  // The first lines are dropped because they name who wrote the file, and those differ.
  EXPECT_EQ(WithoutFirstLine(Written), WithoutFirstLine(PackagedUnitText()));
}

TEST_F(ServiceCommandLineTest, APackagedUnitIsTheServiceAndStaysWithThePackage) {
  // Both folders where a package can place a system unit are tried, each starting with no unit of
  // the program's own.
  for (const char* Folder : {"lib/systemd/system", "usr/lib/systemd/system"}) {
    SCOPED_TRACE(Folder);
    const auto Packaged = Root.Path(Folder) / Unit;
    std::filesystem::create_directories(Packaged.parent_path());
    Root.WriteFile(std::string(Folder) + "/" + Unit, PackagedUnitText());
    // The systemctl below the test root is run directly, so the enable happens outside the program
    // under test.
    ASSERT_EQ(RunProgram(Root.Path("usr/bin/systemctl").string(), {"enable", Unit}).ExitCode, 0);
    Systemctl.ClearCalls();

    // /install writes no second unit that would override the package's.
    const auto Install = Run({"/install"});
    EXPECT_EQ(Install.ExitCode, 0);
    EXPECT_EQ(Install.Output, "Service install error (3) :\nThe specified service already exists.\n");
    EXPECT_FALSE(std::filesystem::exists(UnitFile()));
    // The install made no systemctl calls at all.
    EXPECT_TRUE(Systemctl.Calls().empty());

    EXPECT_EQ(Run({"/start"}).Output, "Service is not run, trying to start.\nStarting service.\n");
    EXPECT_THAT(Systemctl.Calls(), ::testing::Contains("start TorvaneService.service"));

    // /uninstall stops and disables it; the file is the package's to remove.
    Systemctl.SetActiveState(Unit, "active");
    Systemctl.SetStopDelay(1);
    Systemctl.ClearCalls();
    const auto Uninstall = Run({"/uninstall"});
    EXPECT_EQ(Uninstall.ExitCode, 0);
    EXPECT_EQ(Uninstall.Output,
              "Service Torvane Service is not stop. Trying stop.\n.Service Torvane Service is stopped.\n"
              "Service uninstalled.\n");
    EXPECT_FALSE(Systemctl.Enabled(Unit));
    // The packaged file is left byte for byte as it was written.
    EXPECT_EQ(ReadFile(Packaged), PackagedUnitText());
    EXPECT_THAT(Systemctl.Calls(), ::testing::Contains("disable TorvaneService.service"));
    // Unlike the uninstall of a unit the program wrote, no daemon-reload follows, as no file was
    // removed.
    EXPECT_THAT(Systemctl.Calls(), ::testing::Not(::testing::Contains("daemon-reload")));
    // Removing the packaged unit lets the next folder start from no unit.
    std::filesystem::remove(Packaged);
  }
}

TEST_F(ServiceCommandLineTest, NoServiceManagerIsAnErrorForEveryCommand) {
  // Without systemctl, every command fails with the same system text. Install reports code 2,
  // uninstall code 1, and start exits 1 with code 1722.
  std::filesystem::remove(Root.Path("usr/bin/systemctl"));
  const std::string Text = "The RPC server is unavailable.\n";
  EXPECT_EQ(Run({"/install"}).Output, "Service install error (2) :\n" + Text);
  EXPECT_EQ(Run({"/uninstall"}).Output, "Service uninstall error (1) :\n" + Text);
  const auto Start = Run({"/start"});
  EXPECT_EQ(Start.ExitCode, 1);
  EXPECT_EQ(Start.Output, "System Error.  Code: 1722.\n" + Text);
}

TEST_F(ServiceCommandLineTest, HelpPrintsTheUsageWithTheProgramsName) {
  const std::string Usage =
      "----------------------------------------\n"
      "TorvaneService usage help\n"
      "----------------------------------------\n"
      "TorvaneService /install   : install service\n"
      "TorvaneService /uninstall : uninstall service\n"
      "TorvaneService /start     : start service\n"
      "TorvaneService /stop      : stop service\n"
      "TorvaneService /?         : this help\n";
  // Both prefixes, both letter cases, and the "?" and "help" names all give the same usage text.
  for (const char* Arg : {"/?", "-?", "/help", "-HELP"}) {
    const auto Result = Run({Arg});
    EXPECT_EQ(Result.ExitCode, 0) << Arg;
    EXPECT_EQ(Result.Output, Usage) << Arg;
  }
  // Help makes no systemctl calls.
  EXPECT_TRUE(Systemctl.Calls().empty());
}

}  // namespace
