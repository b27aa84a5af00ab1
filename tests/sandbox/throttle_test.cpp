// Sign-in throttling on its own clock: per source and per name, delays that double and pass,
// and no way for a stranger to keep an operator out.
#include <gtest/gtest.h>

#include "core.hpp"

namespace sbt {
namespace {

using vs::LoginThrottle;
using namespace std::chrono_literals;

struct Clocked {
  LoginThrottle t;
  LoginThrottle::Clock::time_point now = LoginThrottle::Clock::now();
  bool fail(const std::string& source, const std::string& name) {
    if (!t.begin(source, name, now)) return false;
    t.failed(source, name, now);
    return true;
  }
  bool succeed(const std::string& source, const std::string& name) {
    if (!t.begin(source, name, now)) return false;
    t.succeeded(source, name);
    return true;
  }
};

TEST(LoginThrottle, NameFailuresDelayFailingSourcesOnlyAndTheDelayDoubles) {
  Clocked c;
  for (int i = 0; i < LoginThrottle::kFreeNameFailures; ++i) ASSERT_TRUE(c.fail("10.0.0.1", "superadmin")) << i;
  // The guessing address waits, even with the right password...
  EXPECT_FALSE(c.succeed("10.0.0.1", "superadmin"));
  // ...while the operator at an address that has not been failing signs in at once.
  EXPECT_TRUE(c.succeed("10.0.0.2", "superadmin"));
  // The success forgot the name's failures: the guesser is no longer held by the name.
  EXPECT_TRUE(c.fail("10.0.0.1", "superadmin"));

  // Back-off: 30 s after the fifth failure, 60 s after the sixth; it passes, never a hard lock.
  Clocked d;
  for (int i = 0; i < LoginThrottle::kFreeNameFailures; ++i) ASSERT_TRUE(d.fail("10.0.0.1", "tenant_a"));
  d.now += 29s;
  EXPECT_FALSE(d.fail("10.0.0.1", "tenant_a"));
  d.now += 1s;
  EXPECT_TRUE(d.fail("10.0.0.1", "tenant_a"));
  d.now += 59s;
  EXPECT_FALSE(d.fail("10.0.0.1", "tenant_a"));
  d.now += 1s;
  EXPECT_TRUE(d.succeed("10.0.0.1", "tenant_a"));
  // Long quiet forgets everything.
  for (int i = 0; i < 12; ++i) d.now += LoginThrottle::kMaxDelay, d.fail("10.0.0.1", "tenant_b");
  EXPECT_FALSE(d.fail("10.0.0.1", "tenant_b"));
  d.now += LoginThrottle::kForget;
  for (int i = 0; i < LoginThrottle::kFreeNameFailures; ++i) EXPECT_TRUE(d.fail("10.0.0.1", "tenant_b")) << i;
}

TEST(LoginThrottle, OnePasswordAgainstManyNamesIsHeldPerSource) {
  Clocked c;
  for (int i = 0; i < LoginThrottle::kFreeSourceFailures; ++i)
    ASSERT_TRUE(c.fail("10.0.0.9", "name" + std::to_string(i))) << i;
  EXPECT_FALSE(c.fail("10.0.0.9", "fresh-name"));
  EXPECT_FALSE(c.succeed("10.0.0.9", "tenant_a")) << "the source waits whatever the name";
  EXPECT_TRUE(c.succeed("10.0.0.10", "tenant_a")) << "other addresses do not";
  c.now += LoginThrottle::kFirstDelay;
  EXPECT_TRUE(c.fail("10.0.0.9", "fresh-name"));
  EXPECT_FALSE(c.fail("10.0.0.9", "fresh-name")) << "and the next wait is longer";
}

TEST(LoginThrottle, ParallelGuessesGetNoMoreThroughThanSequentialOnes) {
  Clocked c;
  int taken = 0;
  for (int i = 0; i < 50; ++i) taken += c.t.begin("10.0.0.1", "tenant_a", c.now) ? 1 : 0;
  EXPECT_EQ(taken, LoginThrottle::kFreeNameFailures) << "the source's first failure makes the name's limit hold";
}

TEST(LoginThrottle, AFullTableNeverDropsAnEntryThatStillHoldsADelay) {
  Clocked c;
  // A name held by its delay, then the table filled with names sprayed from other addresses.
  for (int i = 0; i < LoginThrottle::kFreeNameFailures; ++i) ASSERT_TRUE(c.fail("10.0.0.1", "superadmin"));
  for (size_t i = 0; i < LoginThrottle::kMaxEntries + 10; ++i) c.fail("10.1." + std::to_string(i), "n" + std::to_string(i));
  EXPECT_FALSE(c.succeed("10.0.0.1", "superadmin")) << "the delay survived the spraying";
}

TEST(LoginThrottle, ASourceTheFullTableCannotCountIsStillHeldByTheNamesDelay) {
  Clocked c;
  for (int i = 0; i < LoginThrottle::kFreeNameFailures; ++i) ASSERT_TRUE(c.fail("10.0.0.1", "superadmin"));
  // Every place in the source table taken by an address with a recent failure, none droppable.
  for (size_t i = 1; i < LoginThrottle::kMaxEntries; ++i) ASSERT_TRUE(c.fail("10.1." + std::to_string(i), "spray")) << i;
  EXPECT_FALSE(c.fail("10.9.9.9", "superadmin")) << "an uncounted address is not let past the name's delay";
  EXPECT_FALSE(c.succeed("10.9.9.9", "superadmin"));
  EXPECT_TRUE(c.succeed("10.9.9.9", "tenant_a")) << "a name without a delay is not held";
  c.now += LoginThrottle::kFirstDelay;
  EXPECT_TRUE(c.fail("10.9.9.9", "superadmin")) << "once the delay has passed";
}

}  // namespace
}  // namespace sbt
