#include "engine/compute/step_team.h"
#include "support/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace kovi {
namespace {

// Phase 0: value[c] = c + 1 for n chunks. Phase 1: one chunk, total = Σ value.
// Counts every compute and publish; the first compute of chunk `stall` (if any)
// stalls, as a thread does that the scheduler leaves waiting: until another
// thread has published the chunk (or the tests' deadline has passed), so that
// however slow the machine, the chunk is taken over before the staller goes on.
class CountingJob final : public TeamJob {
 public:
  explicit CountingJob(int64_t n, int64_t stall = -1)
      : n_(n), stall_(stall), values_(std::size_t(n)), computes_(std::size_t(n)), publishes_(std::size_t(n)) {
    reset({n, 1});
  }

  std::size_t scratch_floats() const override { return 1; }
  void compute(int p, int64_t c, float* scratch) const override {
    if (p == 1) {
      float sum = 0;
      for (float v : values_) sum += v;
      scratch[0] = sum;
      return;
    }
    if (computes_[c].fetch_add(1) == 0 && c == stall_) {
      testing::eventually([&] { return publishes_[c].load() > 0; });
    }
    scratch[0] = float(c + 1);
  }
  void publish(int p, int64_t c, const float* scratch) override {
    if (p == 1) {
      total_ = scratch[0];
      return;
    }
    publishes_[c].fetch_add(1);
    values_[c] = scratch[0];
  }

  int64_t n_, stall_;
  std::vector<float> values_;
  mutable std::vector<std::atomic<int>> computes_;
  std::vector<std::atomic<int>> publishes_;
  float total_ = 0;
};

TEST(StepTeamTest, EveryChunkIsPublishedOnceAndLaterPhasesSeeThemAll) {
  for (int threads : {1, 2, 8}) {
    for (int64_t n : {int64_t(1), int64_t(7), int64_t(500)}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << n << " chunks");
      auto job = std::make_shared<CountingJob>(n);
      ASSERT_TRUE(StepTeam::shared().run(job, threads));
      EXPECT_EQ(job->total_, float(n * (n + 1) / 2));
      for (int64_t c = 0; c < n; ++c) ASSERT_EQ(job->publishes_[c].load(), 1) << c;
    }
  }
}

TEST(StepTeamTest, AStalledChunkIsComputedAgainByAnotherThread) {
  auto job = std::make_shared<CountingJob>(64, 5);
  ASSERT_TRUE(StepTeam::shared().run(job, 4));
  EXPECT_EQ(job->total_, float(64 * 65 / 2));
  // The phase did not wait for the stalled thread: another computed the chunk.
  EXPECT_GE(job->computes_[5].load(), 2);
  // The staller finishes later and must not publish a second time. Every thread
  // of the team holds the job while it works on it: once only this test holds
  // it, the staller is done.
  EXPECT_TRUE(testing::eventually([&] { return job.use_count() == 1; }));
  EXPECT_EQ(job->publishes_[5].load(), 1);
}

// Phase 0: two chunks, value[c] = c + 1; phase 1: one chunk, their sum. The
// first compute of a phase-0 chunk waits until a thread has claimed the
// phase-1 chunk ahead and begun to fetch for it, and that thread then stalls in
// its fetch until another has published the chunk: the chunk it claimed ahead
// is taken over, as any claimed chunk whose thread stalls.
class AheadJob final : public TeamJob {
 public:
  AheadJob() { reset({2, 1}); }
  std::size_t scratch_floats() const override { return 1; }
  void compute(int p, int64_t c, float* scratch) const override {
    if (p == 1) {
      early.store(early.load() || published0.load() < 2);
      scratch[0] = values[0] + values[1];
      computes1.fetch_add(1);
      return;
    }
    if (waited.exchange(true) == false) testing::eventually([&] { return fetches.load() > 0; });
    scratch[0] = float(c + 1);
  }
  void publish(int p, int64_t c, const float* scratch) override {
    if (p == 1) {
      total = scratch[0];
      publishes1.fetch_add(1);
      return;
    }
    values[c] = scratch[0];
    published0.fetch_add(1);
  }
  bool prefetch(int p, int64_t c, int64_t piece) const override {
    fetched_phase.store(p);
    if (fetches.fetch_add(1) == 0) testing::eventually([&] { return publishes1.load() > 0; });
    return piece < 3;
  }

  float values[2] = {0, 0};
  float total = 0;
  mutable std::atomic<bool> waited{false}, early{false};
  mutable std::atomic<int> fetches{0}, fetched_phase{-1}, computes1{0};
  std::atomic<int> published0{0}, publishes1{0};
};

TEST(StepTeamTest, AChunkClaimedAheadRunsOnlyOnceItsPhaseBeginsAndIsTakenOverWhenItsThreadStalls) {
  auto job = std::make_shared<AheadJob>();
  ASSERT_TRUE(StepTeam::shared().run(job, 2));
  EXPECT_EQ(job->total, 3.0f);
  EXPECT_EQ(job->fetched_phase.load(), 1);
  EXPECT_TRUE(testing::eventually([&] { return job.use_count() == 1; }));
  EXPECT_FALSE(job->early.load());
  EXPECT_GE(job->computes1.load(), 1);
  EXPECT_EQ(job->publishes1.load(), 1);
}

// A job that waits in its only chunk until it is let go.
class GateJob final : public TeamJob {
 public:
  GateJob() { reset({1}); }
  std::size_t scratch_floats() const override { return 0; }
  void compute(int, int64_t, float*) const override {
    entered.store(true);
    while (!open.load()) std::this_thread::yield();
  }
  void publish(int, int64_t, const float*) override {}
  mutable std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};

TEST(StepTeamTest, ARunWhileTheTeamIsBusyReturnsAtOnce) {
  auto gate = std::make_shared<GateJob>();
  std::thread first([&] { EXPECT_TRUE(StepTeam::shared().run(gate, 2)); });
  while (!gate->entered.load()) std::this_thread::yield();
  auto other = std::make_shared<CountingJob>(3);
  EXPECT_FALSE(StepTeam::shared().run(other, 2));
  EXPECT_EQ(other->total_, 0.0f);  // nothing of it ran
  gate->open.store(true);
  first.join();
  EXPECT_TRUE(StepTeam::shared().run(other, 2));
  EXPECT_EQ(other->total_, 6.0f);
}

}  // namespace
}  // namespace kovi
