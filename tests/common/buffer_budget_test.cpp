#include "common/buffer_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/limits.hpp"

namespace {

constexpr int64_t MiB = 1 << 20;

// Accounts of the given sizes; `shed` notes which were closed.
struct Holders {
  std::vector<std::unique_ptr<BufferAccount>> accounts;
  std::vector<int> shed;

  explicit Holders(const std::vector<int64_t>& sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      accounts.push_back(std::make_unique<BufferAccount>());
      accounts.back()->open([this, i](int64_t) { shed.push_back(static_cast<int>(i)); });
      accounts.back()->charge(sizes[i]);
    }
  }
};

TEST(BufferBudget, ShedsTheLargestUntilTheRestFits) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;  // charged in turn, within 40 MiB
    int64_t budgetThen;          // then the budget becomes this,
    int64_t then;                // and account 0 is charged this
    std::vector<int> expected;   // shed, in order
  };
  const std::vector<Case> cases = {
      {"under the budget", {10 * MiB, 20 * MiB}, 40 * MiB, 5 * MiB, {}},
      {"the largest first, not the one that charged", {10 * MiB, 25 * MiB, 4 * MiB}, 40 * MiB, 2 * MiB, {1}},
      {"as many as it takes", {12 * MiB, 14 * MiB, 13 * MiB}, 20 * MiB, 64 << 10, {1, 2}},
      {"small holders never, though still over", {30 * MiB, 60 << 10, 60 << 10}, 64 << 10, 64 << 10, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setBufferBudget(40 * MiB);
    Holders h(c.sizes);
    ASSERT_TRUE(h.shed.empty());
    setBufferBudget(c.budgetThen);
    h.accounts[0]->charge(c.then);
    EXPECT_EQ(h.shed, c.expected);
    // Shed bytes count as on their way out: a further charge sheds no more.
    h.accounts[0]->release(c.then);
    h.accounts.back()->charge(1);
    EXPECT_EQ(h.shed, c.expected);
  }
  EXPECT_EQ(bufferedBytes(), 0);  // what every account held left with it
}

TEST(BufferBudget, BoundsOneConnection) {
  setBufferBudget(1024 * MiB);
  BufferAccount a;
  a.open([](int64_t) {});
  EXPECT_TRUE(a.charge(limits::connectionBytes));
  EXPECT_FALSE(a.charge(1));
  a.release(limits::connectionBytes + 1);
  EXPECT_EQ(a.held(), 0);
  EXPECT_EQ(bufferedBytes(), 0);
}

TEST(BufferBudget, CountsBeforeOpeningOnlyInTheAccount) {
  BufferAccount a;
  a.charge(MiB);
  EXPECT_EQ(bufferedBytes(), 0);
  a.open([](int64_t) {});
  EXPECT_EQ(bufferedBytes(), MiB);
  a.release(MiB);
  EXPECT_EQ(bufferedBytes(), 0);
}

}  // namespace
