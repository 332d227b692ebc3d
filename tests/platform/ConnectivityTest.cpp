// The connectivity probe: default routes through interfaces that are up, the
// override file, and a safe "offline" for anything it cannot read.
#include "platform/Connectivity.h"

#include <gtest/gtest.h>

#include "support/TempRoot.h"

using namespace platform;

namespace {

// Column header of the IPv4 route table, placed before every route list. The probe has to skip it.
// On its own, as in the IPv6 cases, it is a route file with no routes that still lets the library
// load.
const char RouteHeader[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// One tab-separated row in the header's column order. Only interface, destination, flags and mask
// vary; gateway, counters, metric 100 and the last columns stay fixed.
std::string Route(const std::string& If, const std::string& Dest, const std::string& Flags, const std::string& Mask) {
  return If + "\t" + Dest + "\t0101A8C0\t" + Flags + "\t0\t0\t100\t" + Mask + "\t0\t0\t0\n";
}
// Thirty-two zero hex digits, an all-zero IPv6 address: as destination with prefix length 00 it
// forms the default route, and it is always the source field.
const std::string V6Zero(32, '0');
// One space-separated IPv6 route row: destination and prefix length, zero source, fixed next hop,
// metric and counters, then flags and interface.
std::string Route6(const std::string& Dest, const std::string& Len, const std::string& Flags, const std::string& If) {
  return Dest + " " + Len + " " + V6Zero + " 00 fe800000000000000000000000000001 00000400 00000001 00000000 " + Flags +
         " " + If + "\n";
}

struct TCase {
  const char* Name;
  std::string RouteFile;       // "" = no file
  std::string Route6File;      // "" = no file
  std::string EthState;        // operstate of eth0/ppp0, "" = none
  std::string EthFlags;        // flags of eth0/ppp0, "" = none
  std::string Override;        // "" = no override file
  bool Online;
  std::uint32_t Kind;          // connection flag expected when online
};

class ConnectivityTest : public ::testing::TestWithParam<TCase> {
 protected:
  testkit::TempRoot Root;
};

}  // namespace

TEST_P(ConnectivityTest, AnswersFromTheMachineTables) {
  const auto& C = GetParam();
  if (!C.RouteFile.empty()) Root.WriteFile("proc/net/route", C.RouteFile);
  if (!C.Route6File.empty()) Root.WriteFile("proc/net/ipv6_route", C.Route6File);
  for (const char* If : {"eth0", "ppp0"}) {
    if (!C.EthState.empty()) Root.WriteFile(std::string("sys/class/net/") + If + "/operstate", C.EthState + "\n");
    if (!C.EthFlags.empty()) Root.WriteFile(std::string("sys/class/net/") + If + "/flags", C.EthFlags + "\n");
  }
  // lo always reads unknown, the state that counts for ppp0 in PointToPointIsModem, so the offline
  // answer in DefaultViaLoopback does not come from a missing state file.
  Root.WriteFile("sys/class/net/lo/operstate", "unknown\n");
  if (!C.Override.empty()) Root.WriteFile("etc/torvane/online", C.Override);

  const auto Lib = TConnectivityLibrary::Load();
  // The library should load only when a route table or the override file exists:
  // OverrideAloneLoads loads with neither table, and NothingToLoad does not load.
  const bool Loadable = !C.RouteFile.empty() || !C.Route6File.empty() || !C.Override.empty();
  ASSERT_EQ(Lib != nullptr, Loadable);
  // Preset to 0xFFFF so the offline branch shows that the call clears the flags instead of leaving
  // them untouched.
  std::uint32_t Flags = 0xFFFF;
  const int Result = InternetGetConnectedState(&Flags, 0);
  EXPECT_EQ(Result != 0, C.Online);
  if (C.Online) {
    EXPECT_TRUE(Flags & C.Kind) << std::hex << Flags;
    EXPECT_TRUE(Flags & INTERNET_CONNECTION_CONFIGURED);
  } else {
    EXPECT_EQ(Flags, 0u);
  }
  if (Lib) {
    ASSERT_NE(Lib->GetProcAddress("InternetGetConnectedState"), nullptr);
    // The exported pointer, called directly, must give the same result as the plain call above.
    EXPECT_EQ(Lib->GetProcAddress("InternetGetConnectedState")(&Flags, 0), Result);
    EXPECT_EQ(Lib->GetProcAddress("InternetCheckConnection"), nullptr);
  }
}

// Destination and mask 0 make a default route. LanOnly has a non-zero destination and mask and
// flags 0001 instead of 0003, and alone it leaves the machine offline (OnlyLocalRoutes).
const std::string Default = Route("eth0", "00000000", "0003", "00000000");
const std::string LanOnly = Route("eth0", "0001A8C0", "0001", "00FFFFFF");

// DefaultRouteNotUp, with route flags 0002 instead of 0003, is offline. FlagsWithoutRunning is
// offline although operstate is up, so flags without bit 0x40 outweigh the state. An override of 0
// or 1 decides over the routes, while other text such as maybe leaves the routes in charge.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectivityTest,
    ::testing::Values(
        TCase{"DefaultRouteInterfaceUp", RouteHeader + LanOnly + Default, "", "up", "", "", true, INTERNET_CONNECTION_LAN},
        TCase{"DefaultRouteFlagsUpRunning", RouteHeader + Default, "", "", "0x1043", "", true, INTERNET_CONNECTION_LAN},
        TCase{"FlagsWithoutRunning", RouteHeader + Default, "", "up", "0x1003", "", false, 0},
        TCase{"InterfaceDown", RouteHeader + Default, "", "down", "", "", false, 0},
        TCase{"NoInterfaceInfo", RouteHeader + Default, "", "", "", "", false, 0},
        TCase{"OnlyLocalRoutes", RouteHeader + LanOnly, "", "up", "", "", false, 0},
        TCase{"DefaultRouteNotUp", RouteHeader + Route("eth0", "00000000", "0002", "00000000"), "", "up", "", "", false, 0},
        TCase{"DefaultViaLoopback", RouteHeader + Route("lo", "00000000", "0003", "00000000"), "", "", "", "", false, 0},
        TCase{"InterfaceNameClimbsOut", RouteHeader + Route("..", "00000000", "0003", "00000000"), "", "up", "", "", false, 0},
        TCase{"PointToPointIsModem", RouteHeader + Route("ppp0", "00000000", "0001", "00000000"), "", "unknown", "", "", true,
              INTERNET_CONNECTION_MODEM},
        TCase{"Ipv6Default", RouteHeader, Route6(V6Zero, "00", "00000003", "eth0"), "up", "", "", true, INTERNET_CONNECTION_LAN},
        TCase{"Ipv6RejectOnLoopback", RouteHeader, Route6(V6Zero, "00", "00200200", "lo"), "up", "", "", false, 0},
        TCase{"Ipv6NotDefault", RouteHeader, Route6("20010db8000000000000000000000000", "20", "00000001", "eth0"), "up", "",
              "", false, 0},
        TCase{"OverrideOnline", RouteHeader + LanOnly, "", "up", "", "1\n", true, INTERNET_CONNECTION_LAN},
        TCase{"OverrideOfflineBeatsRoute", RouteHeader + Default, "", "up", "", "0", false, 0},
        TCase{"OverrideGarbageIsIgnored", RouteHeader + Default, "", "up", "", "maybe", true, INTERNET_CONNECTION_LAN},
        TCase{"OverrideAloneLoads", "", "", "", "", "1", true, INTERNET_CONNECTION_LAN},
        TCase{"GarbageTables", std::string("\x01\x02garbage\n\n\t\t\n", 14) + "eth0 zz yy", "x y", "up", "zz", "", false, 0},
        TCase{"NothingToLoad", "", "", "", "", "", false, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// With the override saying online, a non-zero reserved argument still yields 0, while a null flags
// pointer is accepted and the answer stays online.
TEST(ConnectivityProbe, ReservedArgumentMustBeZero) {
  testkit::TempRoot Root;
  Root.WriteFile("etc/torvane/online", "1");
  std::uint32_t Flags = 0;
  EXPECT_EQ(InternetGetConnectedState(&Flags, 1), 0);
  EXPECT_NE(InternetGetConnectedState(nullptr, 0), 0);
}
