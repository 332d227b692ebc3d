// Machine-bound protection: round trip, no clear text, bound to the machine-id,
// damaged values refused, and no protection without a machine identity.
#include "platform/DataProtection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/TempRoot.h"

using namespace platform;

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override { Root.WriteFile("etc/machine-id", "0123456789abcdef0123456789abcdef\n"); }
  testkit::TempRoot Root;
};

TEST_F(DataProtectionTest, RoundTripsWithoutClearTextAndHidesLength) {
  const std::string Secrets[] = {"", "p", "hunter2", std::string(50, 'x'), std::string("bin\0ary\xff", 8),
                                 std::string(200, 'y')};
  std::size_t ShortWidth = 0;
  for (const auto& Plain : Secrets) {
    const std::string Stored = ProtectData(Plain);
    EXPECT_TRUE(IsProtectedForm(Stored));
    EXPECT_EQ(Stored.rfind("tvp1:", 0), 0u);
    if (Plain.size() > 3) {
      EXPECT_EQ(Stored.find(Plain), std::string::npos);
    }
    std::string Back = "junk";
    ASSERT_TRUE(UnprotectData(Stored, Back));
    EXPECT_EQ(Back, Plain);
    EXPECT_NE(ProtectData(Plain), Stored) << "every sealing takes a fresh nonce";
    if (Plain.size() < 60) {
      if (ShortWidth == 0) ShortWidth = Stored.size();
      EXPECT_EQ(Stored.size(), ShortWidth) << "passwords up to 63 bytes all take the same width";
    }
  }
  EXPECT_FALSE(IsProtectedForm("hunter2"));
  EXPECT_FALSE(IsProtectedForm("TVP1:abc"));
}

TEST_F(DataProtectionTest, AnotherMachineCannotOpenIt) {
  const std::string Stored = ProtectData("hunter2");
  Root.WriteFile("etc/machine-id", "ffffffffffffffffffffffffffffffff\n");
  std::string Plain = "stale";
  EXPECT_FALSE(UnprotectData(Stored, Plain));
  EXPECT_TRUE(Plain.empty());
  // The same identity from the D-Bus location opens it again.
  std::filesystem::remove(Root.Path("etc/machine-id"));
  Root.WriteFile("var/lib/dbus/machine-id", "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(UnprotectData(Stored, Plain));
  EXPECT_EQ(Plain, "hunter2");
}

TEST_F(DataProtectionTest, DamagedValuesAreRefused) {
  std::string Stored = ProtectData("hunter2");
  std::string Flipped = Stored;
  Flipped[Flipped.size() - 5] = Flipped[Flipped.size() - 5] == 'A' ? 'B' : 'A';
  const std::string Cases[] = {"tvp1:", "tvp1:!!!!", "tvp1:AAAA", Flipped, Stored.substr(0, Stored.size() - 8),
                               "hunter2"};
  for (const auto& C : Cases) {
    std::string Plain;
    EXPECT_FALSE(UnprotectData(C, Plain)) << C;
    EXPECT_TRUE(Plain.empty());
  }
}

TEST_F(DataProtectionTest, NoMachineIdentityMeansNoProtection) {
  std::filesystem::remove(Root.Path("etc/machine-id"));
  EXPECT_THROW(ProtectData("hunter2"), EProtectionError);
  Root.WriteFile("etc/machine-id", "\n");
  EXPECT_THROW(ProtectData("hunter2"), EProtectionError);
}

// An identity file that is there but cannot be read is an error with its reason:
// never a wait (a FIFO has no writer), and never a fall-back to the other file,
// whose key would be another.
TEST_F(DataProtectionTest, AnUnreadableMachineIdentityIsAnErrorWithItsReason) {
  const std::string Stored = ProtectData("hunter2");
  Root.WriteFile("var/lib/dbus/machine-id", "ffffffffffffffffffffffffffffffff\n");
  const std::string Path = Root.Path("etc/machine-id").string();
  std::filesystem::remove(Path);
  ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
  for (int Call = 0; Call < 2; ++Call) {
    try {
      std::string Plain;
      if (Call == 0) ProtectData("hunter2");
      else UnprotectData(Stored, Plain);
      ADD_FAILURE() << "call " << Call << " went through";
    } catch (const EProtectionError& E) {
      EXPECT_EQ(std::string(E.what()), "Cannot read the machine identity " + Path + ": not a regular file");
    }
  }
}
