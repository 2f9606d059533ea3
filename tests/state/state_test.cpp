/*
 * Checks that a lock whose holder ended by an exception stays marked, that other locks are
 * unaffected, and that ordinary use leaves no mark. Each test has its own AppState, so marks do
 * not carry over.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "commands/commands.hpp"
#include "lock_faults.hpp"
#include "state/app_state.hpp"

TEST(FaultMarkedLock, HolderEndingByExceptionMarksTheLockForGood) {
  AppState state;
  std::thread holder([&] { fail_while_holding(state.auth); });
  holder.join();

  // Asked twice because a failed attempt must not clear the mark.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto guard = state.auth.lock();
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error(), "state lock poisoned");
  }
  EXPECT_EQ(auth_status(state).error(), "state lock poisoned");
}

TEST(FaultMarkedLock, MarkedAuthLockLeavesTheTunnelLockUsable) {
  AppState state;
  fail_while_holding(state.auth);

  // Two layers: the outer value says the lock was usable, the inner one is empty because no tunnel
  // runs.
  auto status = tunnel_status(state);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value());
  EXPECT_TRUE(stop_tunnel(state).has_value());
}

TEST(FaultMarkedLock, OrdinaryReleaseAndCaughtErrorsInsideLeaveNoMark) {
  AppState state;
  {
    auto guard = state.auth.lock();
    ASSERT_TRUE(guard.has_value());
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
    (*guard)->email = "a@b.c";
  }
  // A guard taken while another exception is already unwinding is not blamed for it.
  try {
    // The destructor runs during unwinding, so one exception is already in flight both when the
    // guard is taken and when it is released; only a rise in that count may mark the lock.
    struct TakesLockDuringUnwind {
      AppState& state;
      ~TakesLockDuringUnwind() { (void)state.auth.lock(); }
    } during_unwind{state};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  auto email = auth_status(state);
  ASSERT_TRUE(email.has_value());
  EXPECT_EQ(email->value_or(""), "a@b.c");
}

TEST(TunnelCommands, WithNoTunnelStatusAndStopAnswerNull) {
  AppState state;
  auto status = tunnel_status(state);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value());
  EXPECT_TRUE(stop_tunnel(state).has_value());
  EXPECT_TRUE(stop_tunnel(state).has_value());
}
