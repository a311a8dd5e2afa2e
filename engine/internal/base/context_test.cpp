#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "base/gotime.h"

namespace trawld::base {
namespace {

TEST(ContextTest, CancelReachesDescendantsButNotParents) {
  ContextPtr root = Context::Background();
  ContextPtr child = Context::WithCancel(root);
  ContextPtr grandchild = Context::WithCancel(child);
  ContextPtr sibling = Context::WithCancel(root);
  EXPECT_TRUE(child->Err().ok());

  child->Cancel();
  EXPECT_TRUE(child->Canceled());
  EXPECT_TRUE(grandchild->Canceled());
  EXPECT_FALSE(root->Canceled());
  EXPECT_FALSE(sibling->Canceled());
  EXPECT_EQ(grandchild->Err().message(), "context canceled");
  EXPECT_TRUE(grandchild->Err().Is(kCanceled));

  // A child of a cancelled context starts cancelled.
  EXPECT_TRUE(Context::WithCancel(child)->Canceled());
  child->Cancel();  // idempotent
}

TEST(ContextTest, WaitTimesOutOrWakesOnCancel) {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->Wait(1 * kMillisecond));
  std::thread canceller([&] { ctx->Cancel(); });
  EXPECT_TRUE(ctx->Wait());  // no limit: returns once cancelled
  canceller.join();
  EXPECT_TRUE(ctx->Wait(0));

  // Former bug: a wait of centuries overflowed the clock and returned at
  // once, which turned a refresh loop with a huge period into a busy loop.
  ContextPtr slow = Context::WithCancel(Context::Background());
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow->Cancel();
  });
  EXPECT_TRUE(slow->Wait(std::numeric_limits<int64_t>::max()));
  late.join();
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
  ContextPtr parent = Context::WithCancel(Context::Background());
  ContextPtr ctx = Context::WithCancel(parent);
  int ran = 0, removed = 0;
  ctx->OnCancel([&] { ++ran; });
  const uint64_t id = ctx->OnCancel([&] { ++removed; });
  ctx->RemoveCallback(id);
  parent->Cancel();
  ctx->Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  ctx->OnCancel([&] { ++ran; });  // already cancelled: runs at once
  EXPECT_EQ(ran, 2);
}

TEST(ContextTest, ConcurrentCancelAndWait) {
  ContextPtr root = Context::WithCancel(Context::Background());
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ContextPtr c = Context::WithCancel(root);
      if (c->Wait()) ++woke;
    });
  }
  std::thread([&] { root->Cancel(); }).join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), 8);
}

}  // namespace
}  // namespace trawld::base

namespace trawld::base {
namespace {

TEST(ContextTest, RemoveCallbackWaitsForACallbackAlreadyRunning) {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  const uint64_t id = ctx->OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread canceler([&] { ctx->Cancel(); });
  while (!started) std::this_thread::yield();
  ctx->RemoveCallback(id);
  EXPECT_TRUE(finished);  // what the callback uses may be freed now
  canceler.join();

  // From within a callback, removing does not wait for itself.
  ContextPtr other = Context::WithCancel(Context::Background());
  uint64_t self = 0;
  self = other->OnCancel([&] { other->RemoveCallback(self); });
  other->Cancel();
}

}  // namespace
}  // namespace trawld::base
