// Every fuzz target over each of its seeds, once, as part of the normal test run: the
// inputs that once found a fault (and the ordinary ones beside them) keep passing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/FuzzTargets.h"

// In this program a broken property is a test failure; the run goes on with the next seed.
void FuzzCheck(bool Holds, const char* Property) {
  if (!Holds) ADD_FAILURE() << "property broken: " << Property;
}

namespace {

struct TTarget {
  const char* Name;  // the folder of its seeds below tests/fuzz/corpus
  void (*Entry)(const std::uint8_t*, std::size_t);
};

const TTarget Targets[] = {
    {"MessagePath", FuzzMessagePath},
    {"ConfigFiles", FuzzConfigFiles},
};

void PrintTo(const TTarget& Target, std::ostream* Os) { *Os << Target.Name; }

class FuzzSeeds : public ::testing::TestWithParam<TTarget> {};

TEST_P(FuzzSeeds, EverySeedPassesItsTarget) {
  const std::filesystem::path Dir = std::filesystem::path(TORVANE_FUZZ_CORPUS) / GetParam().Name;
  ASSERT_TRUE(std::filesystem::is_directory(Dir)) << Dir;
  std::vector<std::filesystem::path> Seeds;
  for (const auto& E : std::filesystem::directory_iterator(Dir))
    if (E.is_regular_file()) Seeds.push_back(E.path());
  ASSERT_FALSE(Seeds.empty()) << "no seeds in " << Dir;
  for (const auto& Seed : Seeds) {
    SCOPED_TRACE(Seed.filename().string());
    std::ifstream In(Seed, std::ios::binary);
    const std::string Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    GetParam().Entry(reinterpret_cast<const std::uint8_t*>(Data.data()), Data.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeeds, ::testing::ValuesIn(Targets),
                         [](const ::testing::TestParamInfo<TTarget>& I) { return std::string(I.param.Name); });

}  // namespace
