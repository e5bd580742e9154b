// The CPUs' worth of time a cgroup's cpu.max grants, and the tightest one on
// the way from the process's group to the root.

#include "net/usable_cpus.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// A quota is the first number over the second, so 150000 over 100000 gives 1.5; "max", a missing
// or zero period, a negative quota and unreadable text all give none.
TEST(UsableCpus, CpuMaxTexts) {
  struct Case {
    std::string text;
    std::optional<double> quota;
  };
  const std::vector<Case> cases = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 1.5},
      {"50000 100000", 0.5},
      {"200000 100000\n", 2.0},
      {"", std::nullopt},
      {"abc 100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"-5 100000\n", std::nullopt},
      {"100000\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::cpuMaxQuota(c.text), c.quota) << c.text;
}

TEST(UsableCpus, TheTightestQuotaOnThePathToTheRootCounts) {
  // The process id in the name keeps test processes running at once out of each other's tree.
  auto root = std::filesystem::temp_directory_path() / ("didir-cgroup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "a" / "b" / "c");
  auto write = [&](const std::filesystem::path& dir, const std::string& text) {
    // The temporary stream truncates, then closes at the end of the statement, so the next read
    // sees only the new text.
    std::ofstream(dir / "cpu.max") << text;
  };
  write(root / "a", "300000 100000\n");
  // "max" sets no limit, so from b the 3.0 of a counts, while from c its own 2.5 is lower.
  write(root / "a" / "b", "max 100000\n");
  write(root / "a" / "b" / "c", "250000 100000\n");
  std::string r = root.string();
  EXPECT_EQ(http::cgroupQuota(r, "0::/a/b/c\n"), 2.5);
  EXPECT_EQ(http::cgroupQuota(r, "0::/a/b\n"), 3.0);
  // Now the ancestor is tighter than c: 1.2 against 2.5.
  write(root / "a", "120000 100000\n");
  EXPECT_EQ(http::cgroupQuota(r, "1:cpu:/x\n0::/a/b/c\n"), 1.2);
  // No cpu.max was written at the root.
  EXPECT_EQ(http::cgroupQuota(r, "0::/\n"), std::nullopt);
  EXPECT_EQ(http::cgroupQuota(r, "4:cpu:/a\n"), std::nullopt);  // cgroup v1 alone
  EXPECT_EQ(http::cgroupQuota(r, "0::/gone\n"), std::nullopt);
  std::filesystem::remove_all(root);

  // A fractional quota rounds up, 1.2 to 2, and the allowed CPUs cap the result.
  http::UsableCpus two{.allowed = 4, .quota = 1.2};
  EXPECT_EQ(two.count(), 2u);
  EXPECT_EQ((http::UsableCpus{.allowed = 4, .quota = 0.5}).count(), 1u);
  EXPECT_EQ((http::UsableCpus{.allowed = 3, .quota = 8.0}).count(), 3u);
  EXPECT_EQ((http::UsableCpus{.allowed = 3, .quota = std::nullopt}).count(), 3u);
}

}  // namespace
