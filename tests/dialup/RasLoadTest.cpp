// Unit Ras: loading the provider below the machine root, the guard that answers -1
// for an absent provider or function, and what the manager makes of both.
#include <gtest/gtest.h>

#include <vector>

#include "RasMachine.h"
#include "dialup/Ras.h"
#include "dialup/RasManager.h"

using namespace dialtest;
using nlohmann::json;

namespace {

// All bits of a 32-bit value are set. This is the guard's -1 answer as a DWORD, compared against
// each call's result.
constexpr ras::DWORD Absent = 0xFFFFFFFFu;

// Every guarded call, made with harmless arguments.
std::vector<ras::DWORD> CallEverything() {
  // Every structure has its dwSize set and every size argument is filled in, so a loaded provider
  // sees well-formed calls. Any Absent result then comes from the guard, not from bad arguments.
  std::vector<ras::RASENTRYNAMEA> Names(1);
  Names[0].dwSize = sizeof(ras::RASENTRYNAMEA);
  ras::DWORD Cb = sizeof(ras::RASENTRYNAMEA), Count = 0, Size = 0, DeviceSize = 0;
  std::vector<ras::RASCONNA> Connections(1);
  Connections[0].dwSize = sizeof(ras::RASCONNA);
  ras::DWORD ConnCb = sizeof(ras::RASCONNA);
  ras::RASPPPIPA Ip{};
  Ip.dwSize = sizeof Ip;
  ras::DWORD IpCb = sizeof Ip;
  ras::RASDIALPARAMSA Params{};
  Params.dwSize = sizeof Params;
  ras::BOOL Password = 1;
  ras::HRASCONN Handle = 0;
  // The seven results come back in this order, one per guarded function.
  return {
      ras::RasEnumEntriesA(nullptr, nullptr, Names.data(), &Cb, &Count),
      ras::RasGetEntryPropertiesA(nullptr, "Office", nullptr, &Size, nullptr, &DeviceSize),
      ras::RasEnumConnectionsA(Connections.data(), &ConnCb, &Count),
      ras::RasGetProjectionInfoA(12345, ras::RASP_PppIp, &Ip, &IpCb),
      ras::RasGetEntryDialParamsA(nullptr, &Params, &Password),
      ras::RasDialA(nullptr, nullptr, &Params, 0, nullptr, &Handle),
      ras::RasHangUpA(12345),
  };
}

TEST(RasLoad, WithoutAProviderEveryCallAnswersMinusOneAndTheListIsEmpty) {
  TRasMachine Machine("");
  EXPECT_FALSE(ras::RasApiLoaded());
  EXPECT_FALSE(ras::RasFunctionPresent("RasDialA"));
  for (ras::DWORD Result : CallEverything()) EXPECT_EQ(Result, Absent);

  // With no provider the manager still constructs, and monitoring and refreshing add no entries.
  TRasManager Ras;
  EXPECT_EQ(Ras.Count(), 0);
  EXPECT_EQ(Ras.IndexOf("Office"), -1);
  Ras.StartMonitoring();
  Ras.Refresh();
  EXPECT_EQ(Ras.Count(), 0);
}

TEST(RasLoad, AProviderFoundBelowTheRootIsLoadedWithBothNamesOfEachCall) {
  TRasMachine Machine("rasapi_sim");
  EXPECT_TRUE(ras::RasApiLoaded());
  // Each call must resolve under both its A and W names where listed. RasDeleteEntryA, which the
  // provider lacks, stays absent.
  for (const char* Name : {"RasEnumEntriesA", "RasEnumEntriesW", "RasGetEntryPropertiesA",
                           "RasEnumConnectionsA", "RasGetProjectionInfoA",
                           "RasGetEntryDialParamsA", "RasDialA", "RasDialW", "RasHangUpA"})
    EXPECT_TRUE(ras::RasFunctionPresent(Name)) << Name;
  EXPECT_FALSE(ras::RasFunctionPresent("RasDeleteEntryA"));
  for (ras::DWORD Result : CallEverything()) EXPECT_NE(Result, Absent);
}

TEST(RasLoad, LoadingAndUnloadingAreIdempotentAndAnUnloadIsNotUndoneByAManager) {
  TRasMachine Machine("rasapi_sim");
  Machine.WritePhoneBook("system.pbk", json::array({SimEntry("Office")}));
  ras::LoadRasApi();
  ras::LoadRasApi();
  EXPECT_TRUE(ras::RasApiLoaded());
  // A second load changes nothing. A manager built now lists the one phone-book entry.
  EXPECT_EQ(TRasManager().Count(), 1);

  ras::UnloadRasApi();
  ras::UnloadRasApi();
  EXPECT_FALSE(ras::RasApiLoaded());
  ras::EnsureRasApiLoaded();  // a load was tried before: the host's unload stands
  EXPECT_FALSE(ras::RasApiLoaded());
  // A manager built after the unload also does not reload the provider, so it lists nothing.
  EXPECT_EQ(TRasManager().Count(), 0);

  ras::LoadRasApi();
  EXPECT_EQ(TRasManager().Count(), 1);
}

TEST(RasLoad, AProviderLackingTheDialCallsNeitherDialsNorHangsUp) {
  TRasMachine Machine("rasapi_sim_nodial");
  Machine.WritePhoneBook("system.pbk", json::array({SimEntry("Office"), SimEntry("Home")}));
  // Home is shown as already connected with handle 7, so HangUp has a live connection to act on.
  Machine.WriteConnections(json::array({json{{"handle", 7}, {"name", "Home"}}}));
  EXPECT_TRUE(ras::RasApiLoaded());
  EXPECT_FALSE(ras::RasFunctionPresent("RasDialA"));
  EXPECT_FALSE(ras::RasFunctionPresent("RasHangUpA"));
  EXPECT_TRUE(ras::RasFunctionPresent("RasEnumEntriesA"));

  TRasManager Ras;
  ASSERT_EQ(Ras.Count(), 2);
  ASSERT_TRUE(Ras.Entries().Items(1).Connected);
  // Dial on a provider without RasDialA leaves the handle at 0. HangUp leaves the connection
  // listed, and no provider call is recorded.
  Ras.Dial(0);
  EXPECT_EQ(Ras.Entries().Items(0).Handle, 0u);
  Ras.HangUp(1);
  EXPECT_EQ(ras::RasHangUpA(7), Absent);
  EXPECT_EQ(Machine.Connections().size(), 1u);
  EXPECT_TRUE(Machine.Calls().empty());
}

}  // namespace
