// TRasManager over the simulated provider: the entry list and its properties, the
// connection-state check while monitoring, dialling and hanging up, and the route
// of a dial's progress (also after the manager is gone).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "RasMachine.h"
#include "dialup/RasErrors.h"
#include "dialup/RasManager.h"

using namespace dialtest;
using nlohmann::json;

namespace {

// Each test gets a fresh machine root with the simulated provider loaded; the managers a test
// builds are locals and go before it.
class RasManagerTest : public ::testing::Test {
 protected:
  TRasMachine Machine;

  // A manager whose refresh timer the test ticks.
  std::unique_ptr<TRasManager> NewManager() {
    auto Timer = std::make_unique<TManualTimer>();
    // The manager owns the timer and Tick keeps a plain pointer to it, valid only while that
    // manager lives. A second NewManager call points Tick at the newer manager's timer.
    Tick = Timer.get();
    return std::make_unique<TRasManager>(std::move(Timer));
  }
  TManualTimer* Tick = nullptr;
};

// Builds a record for the simulated provider's connections file. It always carries the same two
// addresses, which the tests compare against an entry's fields.
json Connection(ras::HRASCONN Handle, const std::string& Name) {
  return json{{"handle", Handle}, {"name", Name}, {"ipAddress", "10.1.2.3"},
              {"serverIpAddress", "10.1.2.1"}};
}

// "Home" stands in both books but is listed once, in its system position, so three entries remain:
// Office, Home, Mobile. Name lookup is exact: a change of case or a trailing space gives -1.
TEST_F(RasManagerTest, ListsBothPhoneBooksOnceEachWithExactNamesAndProperties) {
  json Office = SimEntry("Office");
  Office.update({{"phoneNumber", "5551234"}, {"areaCode", "030"}, {"countryCode", 49},
                 {"deviceType", "modem"}, {"deviceName", "USB Modem"}});
  Machine.WritePhoneBook("system.pbk", json::array({Office, SimEntry("Home")}));
  Machine.WritePhoneBook("user.pbk", json::array({SimEntry("Home"), SimEntry("Mobile")}));

  auto Ras = NewManager();
  ASSERT_EQ(Ras->Count(), 3);
  EXPECT_EQ(Ras->EntryName(0), "Office");
  EXPECT_EQ(Ras->EntryName(1), "Home");
  EXPECT_EQ(Ras->EntryName(2), "Mobile");

  EXPECT_EQ(Ras->IndexOf("Mobile"), 2);
  EXPECT_EQ(Ras->IndexOf("office"), -1);
  EXPECT_EQ(Ras->IndexOf("HOME"), -1);
  EXPECT_EQ(Ras->IndexOf("Home "), -1);
  EXPECT_EQ(Ras->IndexOf(""), -1);

  const TRasEntry& E = Ras->Entries().Items(0);
  EXPECT_EQ(E.PhoneNumber, "5551234");
  EXPECT_EQ(E.AreaCode, "030");
  EXPECT_EQ(E.CountryCode, 49);
  EXPECT_EQ(E.DeviceType, "modem");
  EXPECT_EQ(E.DeviceName, "USB Modem");
  // An entry that is not connected carries handle 0 and both addresses as 0.0.0.0.
  EXPECT_FALSE(E.Connected);
  EXPECT_EQ(E.Handle, 0u);
  EXPECT_EQ(E.IPAddress, "0.0.0.0");
  EXPECT_EQ(E.ServerIPAddress, "0.0.0.0");

  // The refresh timer comes with a 1000 interval and stays off until monitoring starts.
  EXPECT_EQ(Ras->RefreshTimer().Interval(), 1000);
  EXPECT_FALSE(Ras->RefreshTimer().Enabled());
}

TEST_F(RasManagerTest, IndexOutsideTheListIsTheListsRangeError) {
  Machine.WritePhoneBook("system.pbk", json::array({SimEntry("Office")}));
  auto Ras = NewManager();
  for (int Index : {-1, 1, 7}) {
    // The message names the index, so -1 gives "List index out of bounds (-1)".
    const std::string Expected = "List index out of bounds (" + std::to_string(Index) + ")";
    try {
      Ras->EntryName(Index);
      ADD_FAILURE() << "no error for " << Index;
    } catch (const EListError& E) {
      EXPECT_EQ(E.what(), Expected);
    }
    EXPECT_THROW(Ras->Dial(Index), EListError);
    EXPECT_THROW(Ras->HangUp(Index), EListError);
  }
  // None of the out-of-range Dial or HangUp calls reached the provider's call log.
  EXPECT_TRUE(Machine.Calls().empty());
}

TEST_F(RasManagerTest, AHundredEntriesAreListedAHundredAndOneGiveAnEmptyList) {
  struct Case {
    int Entries;
    int Listed;
  };
  // Each case rewrites system.pbk and builds a new manager. With 100 entries all are listed; with
  // 101 none are, so "Entry5" then has index -1.
  for (const Case& C : {Case{100, 100}, Case{101, 0}}) {
    json Book = json::array();
    for (int I = 0; I < C.Entries; ++I) Book.push_back(SimEntry("Entry" + std::to_string(I)));
    Machine.WritePhoneBook("system.pbk", Book);
    auto Ras = NewManager();
    EXPECT_EQ(Ras->Count(), C.Listed) << C.Entries << " entries";
    EXPECT_EQ(Ras->IndexOf("Entry5"), C.Listed ? 5 : -1);
  }
}

TEST_F(RasManagerTest, PropertiesAreReadWhateverBufferSizeTheProviderAsksFor) {
  // Each size is written as the entry's propertiesSize, and the phone number must read for every
  // one.
  for (int Size : {100, 1796, 4000}) {
    json Office = SimEntry("Office");
    Office.update({{"phoneNumber", "777"}, {"propertiesSize", Size}});
    Machine.WritePhoneBook("system.pbk", json::array({Office}));
    auto Ras = NewManager();
    EXPECT_EQ(Ras->Entries().Items(0).PhoneNumber, "777") << "size " << Size;
  }
}

TEST_F(RasManagerTest, ASizeQueryThatDoesNotAnswerBufferTooSmallFailsTheConstruction) {
  Machine.WritePhoneBook("system.pbk", json::array({SimEntry("Office")}));
  // The size query is switched to answer 0 or 623 instead of buffer-too-small. Either way the
  // constructor throws ERasError naming the entry, so NewManager's result never reaches
  // ADD_FAILURE.
  for (ras::DWORD Code : {0u, 623u}) {
    Machine.SetSwitch("RasGetEntryPropertiesA", Code);
    try {
      NewManager();
      ADD_FAILURE() << "constructed with code " << Code;
    } catch (const ERasError& E) {
      EXPECT_STREQ(E.what(), "Call of RasGetEntryProperties failed for \"Office\"");
    }
  }
}

TEST_F(RasManagerTest, MonitoringRaisesConnectOnceAndDisconnectWhenTheLineDrops) {
  json Office = SimEntry("Office");
  Office.update({{"deviceType", "modem"}, {"deviceName", "USB Modem"}});
  Machine.WritePhoneBook("system.pbk", json::array({SimEntry("Home"), Office}));
  // "Ghost" is no entry of the phone book: the check passes over it.
  Machine.WriteConnections(json::array({Connection(9, "Ghost"), Connection(7, "Office")}));

  auto Ras = NewManager();
  // E is a reference into the manager's list, so it shows the outcome of each later check.
  const TRasEntry& E = Ras->Entries().Items(1);
  // The construction alone already sees Office as connected, with handle 7 and its addresses,
  // before any monitoring starts.
  EXPECT_TRUE(E.Connected);
  EXPECT_EQ(E.Handle, 7u);
  EXPECT_EQ(E.IPAddress, "10.1.2.3");
  EXPECT_EQ(E.ServerIPAddress, "10.1.2.1");
  EXPECT_FALSE(Ras->Entries().Items(0).Connected);
  EXPECT_EQ(Ras->Count(), 2);

  std::vector<std::string> Events;
  std::vector<TRasEntry> Dropped;
  Ras->OnConnect = [&](TRasManager& Sender, TRasEntry& C) {
    EXPECT_EQ(&Sender, Ras.get());
    Events.push_back("connect " + C.Name);
  };
  Ras->OnDisconnect = [&](TRasManager&, TRasEntry& C) {
    Events.push_back("disconnect " + C.Name);
    Dropped.push_back(C);
  };

  const auto Before = E.StateTime;
  // Starting raises connect at once for the line that is already up and enables the timer. Ticks
  // with the line unchanged raise nothing more.
  Ras->StartMonitoring();
  EXPECT_TRUE(Ras->RefreshTimer().Enabled());
  EXPECT_EQ(Events, std::vector<std::string>{"connect Office"});
  Tick->Tick();
  Tick->Tick();
  EXPECT_EQ(Events.size(), 1u);

  // Only Ghost is left, so the next check drops Office. The disconnect handler gets the entry
  // already reset: handle, device fields and addresses are cleared, and StateTime is no earlier
  // than before.
  Machine.WriteConnections(json::array({Connection(9, "Ghost")}));
  Tick->Tick();
  ASSERT_EQ(Events, (std::vector<std::string>{"connect Office", "disconnect Office"}));
  ASSERT_EQ(Dropped.size(), 1u);
  EXPECT_FALSE(Dropped[0].Connected);
  EXPECT_EQ(Dropped[0].Handle, 0u);
  EXPECT_EQ(Dropped[0].DeviceName, "");
  EXPECT_EQ(Dropped[0].DeviceType, "");
  EXPECT_EQ(Dropped[0].IPAddress, "0.0.0.0");
  EXPECT_EQ(Dropped[0].ServerIPAddress, "0.0.0.0");
  EXPECT_GE(Dropped[0].StateTime, Before);
  // A further tick with the line still down raises no second disconnect.
  Tick->Tick();
  EXPECT_EQ(Events.size(), 2u);

  // Stopped: the line comes back, but nothing looks until monitoring starts again.
  Ras->StopMonitoring();
  Machine.WriteConnections(json::array({Connection(8, "Office")}));
  Tick->Tick();
  EXPECT_EQ(Events.size(), 2u);
  EXPECT_FALSE(E.Connected);
  // After the restart, one tick finds the new handle 8 and raises connect.
  Ras->StartMonitoring();
  Tick->Tick();
  EXPECT_EQ(Events.back(), "connect Office");
  EXPECT_EQ(E.Handle, 8u);
}

TEST_F(RasManagerTest, FailingProjectionGivesNoAddressesAndFailingEnumerationDropsEveryLine) {
  Machine.WritePhoneBook("system.pbk", json::array({SimEntry("Office"), SimEntry("Home")}));
  Machine.WriteConnections(json::array({Connection(7, "Office"), Connection(8, "Home")}));
  Machine.SetSwitch("RasGetProjectionInfoA", ras::ERROR_PROJECTION_NOT_COMPLETE);

  auto Ras = NewManager();
  for (int I = 0; I < 2; ++I) {
    EXPECT_TRUE(Ras->Entries().Items(I).Connected);
    EXPECT_EQ(Ras->Entries().Items(I).IPAddress, "0.0.0.0");
    EXPECT_EQ(Ras->Entries().Items(I).ServerIPAddress, "0.0.0.0");
  }

  int Disconnects = 0;
  Ras->OnDisconnect = [&](TRasManager&, TRasEntry&) { ++Disconnects; };
  Ras->StartMonitoring();
  // A failing enumeration makes the check treat every line as down: one disconnect each, two in
  // all.
  Machine.SetSwitch("RasEnumConnectionsA", ras::ERROR_BUFFER_TOO_SMALL);
  Tick->Tick();
  EXPECT_EQ(Disconnects, 2);
  EXPECT_FALSE(Ras->Entries().Items(0).Connected);
  EXPECT_FALSE(Ras->Entries().Items(1).Connected);
}

TEST_F(RasManagerTest, DialOfAConnectedEntryDoesNothing) {
  Machine.WritePhoneBook("system.pbk", json::array({SimEntry("Office")}));
  Machine.WriteConnections(json::array({Connection(7, "Office")}));
  auto Ras = NewManager();
  // Office is already up, so Dial makes no provider call and the one connection stays.
  Ras->Dial(0);
  EXPECT_TRUE(Machine.Calls().empty());
  EXPECT_EQ(Machine.Connections().size(), 1u);
}

TEST_F(RasManagerTest, DialReportsProgressAndHangUpRightAfterItDoesNothing) {
  Machine.WritePhoneBook("system.pbk", json::array({SimEntry("Home"), SimEntry("Office", 0)}));
  auto Ras = NewManager();
  TProgressLog Progress;
  Ras->SetOnConnecting([&](TRasManager& Sender, int Index, int Msg, int State, int Error) {
    EXPECT_EQ(&Sender, Ras.get());
    Progress.Add({Index, Msg, State, Error});
  });

  // Progress arrives on the provider's thread through the connecting handler, and TProgressLog
  // lets this thread wait for it.
  Ras->Dial(1);
  const ras::HRASCONN Handle = Ras->Entries().Items(1).Handle;
  EXPECT_NE(Handle, 0u);  // written before Dial returned
  EXPECT_FALSE(Ras->Entries().Items(1).Connected);
  Ras->HangUp(1);  // not seen connected yet: nothing is hung up
  ASSERT_TRUE(Progress.WaitForState(ras::RASCS_Connected));
  // Waiting for the dial to finish as well makes the call log complete. It holds only the dial,
  // which shows the early HangUp made no call.
  ASSERT_TRUE(Machine.WaitForDials());
  EXPECT_EQ(Machine.Calls(), std::vector<std::string>{"RasDialA Office"});

  const auto Items = Progress.Items();
  ASSERT_FALSE(Items.empty());
  EXPECT_EQ(Items.front().State, ras::RASCS_OpenPort);
  for (const auto& Item : Items) {
    EXPECT_EQ(Item.Index, 1);
    EXPECT_EQ(Item.Msg, static_cast<int>(ras::WM_RASDIALEVENT));
    EXPECT_EQ(Item.Error, 0);
  }
  EXPECT_EQ(Items.back().State, ras::RASCS_Connected);

  // The line is up; once the check has seen it, a hang-up takes it down.
  ASSERT_EQ(Machine.Connections().size(), 1u);
  // Refresh runs the check at once, and it finds the dialled line under the same handle that Dial
  // stored.
  Ras->Refresh();
  EXPECT_TRUE(Ras->Entries().Items(1).Connected);
  EXPECT_EQ(Ras->Entries().Items(1).Handle, Handle);
  // This HangUp does call the provider with the handle, and the simulated provider removes the
  // connection at once.
  Ras->HangUp(1);
  EXPECT_EQ(Machine.Calls().back(), "RasHangUpA " + std::to_string(Handle));
  EXPECT_TRUE(Machine.Connections().empty());
  EXPECT_TRUE(Ras->Entries().Items(1).Connected);  // until the next check
  Ras->Refresh();
  EXPECT_FALSE(Ras->Entries().Items(1).Connected);
}

TEST_F(RasManagerTest, AFailedDialReportsItsErrorAndBringsNoLineUp) {
  json Office = SimEntry("Office");
  // dialError makes the simulated dial end with that error, and the last progress report carries
  // it.
  Office["dialError"] = ras::ERROR_NO_ANSWER;
  Machine.WritePhoneBook("system.pbk", json::array({Office}));
  auto Ras = NewManager();
  TProgressLog Progress;
  Ras->SetOnConnecting([&](TRasManager&, int Index, int Msg, int State, int Error) {
    Progress.Add({Index, Msg, State, Error});
  });
  Ras->Dial(0);
  ASSERT_TRUE(Machine.WaitForDials());
  const auto Items = Progress.Items();
  ASSERT_FALSE(Items.empty());
  EXPECT_EQ(Items.back().Error, static_cast<int>(ras::ERROR_NO_ANSWER));
  EXPECT_TRUE(Machine.Connections().empty());
}

TEST_F(RasManagerTest, DialParametersThatCannotBeReadMeanNoDial) {
  Machine.WritePhoneBook("system.pbk", json::array({SimEntry("Office")}));
  // With the dial parameters unreadable, Dial stops before RasDialA and leaves the handle at 0.
  Machine.SetSwitch("RasGetEntryDialParamsA", ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
  auto Ras = NewManager();
  Ras->Dial(0);
  EXPECT_TRUE(Machine.Calls().empty());
  EXPECT_EQ(Ras->Entries().Items(0).Handle, 0u);
}

TEST_F(RasManagerTest, ProgressArrivingAfterTheManagerIsGoneIsDropped) {
  // The 60000 ms dial delay holds the dial until ReleaseDials, so the manager is destroyed while
  // its dial is still pending.
  Machine.WritePhoneBook("system.pbk", json::array({SimEntry("Office", 60000)}));
  // The handler captures these shared counters by value, so they outlive the manager that holds
  // the handler.
  auto Calls = std::make_shared<std::atomic<int>>(0);
  auto Gone = std::make_shared<std::atomic<bool>>(false);
  auto Late = std::make_shared<std::atomic<int>>(0);
  {
    auto Ras = NewManager();
    Ras->SetOnConnecting([Calls, Gone, Late](TRasManager& Sender, int, int, int, int) {
      // Touches the manager: under ASan a call after its destruction would fail.
      if (Sender.Count() != 1) ADD_FAILURE();
      // Late counts any report handled after Gone is set, and the test expects none.
      if (*Gone) ++*Late;
      ++*Calls;
    });
    Ras->Dial(0);
  }
  *Gone = true;
  // Only now do the held dials go on, with no manager left to report to.
  Machine.ReleaseDials();
  ASSERT_TRUE(Machine.WaitForDials());
  EXPECT_EQ(*Late, 0);
  EXPECT_EQ(Machine.Connections().size(), 1u);  // the dial itself went on
}

// Both dials are held by the 60000 ms delay, released together and checked once both have
// finished.
TEST_F(RasManagerTest, ANewerDialTakesOverTheProgressOfEveryDial) {
  Machine.WritePhoneBook("system.pbk",
                         json::array({SimEntry("Office", 60000), SimEntry("Home", 60000)}));
  auto First = NewManager();
  auto Second = NewManager();
  TProgressLog FirstLog, SecondLog;
  First->SetOnConnecting([&](TRasManager&, int I, int M, int S, int E) { FirstLog.Add({I, M, S, E}); });
  Second->SetOnConnecting([&](TRasManager&, int I, int M, int S, int E) { SecondLog.Add({I, M, S, E}); });

  First->Dial(0);
  Second->Dial(1);
  Machine.ReleaseDials();
  ASSERT_TRUE(Machine.WaitForDials());

  int Connected = 0;
  for (const auto& Item : SecondLog.Items()) {
    EXPECT_EQ(Item.Index, 1);
    if (Item.State == ras::RASCS_Connected) ++Connected;
  }
  // Every report from both dials went to Second's handler with Second's index 1. So two reports
  // reach RASCS_Connected, one per dial, and First's log reaches none.
  EXPECT_EQ(Connected, 2);
  for (const auto& Item : FirstLog.Items()) EXPECT_NE(Item.State, ras::RASCS_Connected);
}

}  // namespace
