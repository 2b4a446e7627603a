#include "engine/compute/step_team.h"

#include "engine/compute/parallel.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace kovi {

namespace {

enum ChunkState : uint8_t { kFree, kClaimed, kPublishing, kDone };

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A chunk counts as stalled once it has been claimed for this many times the
// average chunk of its phase: long enough that a thread that is merely a little
// slower is not overtaken, short against a scheduler's time slice (milliseconds).
constexpr int64_t kStallFactor = 4;
// The least time before a chunk counts as stalled, and the time for a phase
// with no finished chunk to judge by.
constexpr int64_t kMinStallNs = 20'000;
constexpr int64_t kFirstStallNs = 50'000;
// A waiting thread gives its core away only after spinning this long. Sooner
// would cost it a whole time slice on a busy machine, and it waits for nobody
// that needs its core: a chunk whose thread is off its core is computed again.
constexpr int64_t kSpinBeforeYieldNs = 1'000'000;
// Between jobs, threads spin this long before they sleep: decode steps follow
// each other with a gap of tens of microseconds.
constexpr auto kIdleSpin = std::chrono::microseconds(200);

int machine_cores() {
  static const int cores = std::max(1u, std::thread::hardware_concurrency());
  return cores;
}

}  // namespace

struct TeamJob::PhaseState {
  int64_t chunks = 0;
  alignas(64) std::atomic<int64_t> next{0};  // the next chunk to claim
  alignas(64) std::atomic<int64_t> done{0};  // chunks published
  // Each chunk's state on a line of its own: its claimer, and usually only its
  // claimer, writes it, and the others read it only to look for stalls. Where
  // the chunks' states shared lines, every thread's claim and publish had to
  // fetch the line from the thread before: a phase ended 0.2 to 0.5 µs later.
  // A state counts for the job's current run only (see tag), so starting a run
  // writes none of them.
  struct alignas(64) Chunk {
    std::atomic<uint64_t> state{0};
    std::atomic<int64_t> claimed_at{0};
    std::atomic<int64_t> busy_ns{0};  // its compute time, once published
  };
  std::unique_ptr<Chunk[]> chunk;
  int64_t capacity = 0;
};

TeamJob::TeamJob() = default;
TeamJob::~TeamJob() = default;

void TeamJob::reset(const std::vector<int64_t>& chunks_per_phase) {
  ++run_;
  phase_count_ = int(chunks_per_phase.size());
  while (phases_.size() < chunks_per_phase.size()) phases_.push_back(std::make_unique<PhaseState>());
  for (int p = 0; p < phase_count_; ++p) {
    PhaseState& s = *phases_[p];
    s.chunks = std::max<int64_t>(0, chunks_per_phase[p]);
    if (s.capacity < s.chunks) {
      s.chunk = std::make_unique<PhaseState::Chunk[]>(std::size_t(s.chunks));
      s.capacity = s.chunks;
    }
    s.next.store(0, std::memory_order_relaxed);
    s.done.store(0, std::memory_order_release);
  }
}

bool TeamJob::complete(int p) const {
  const PhaseState& s = *phases_[p];
  return s.done.load(std::memory_order_acquire) >= s.chunks;
}

int TeamJob::first_incomplete() const {
  int p = 0;
  while (p < phase_count_ && complete(p)) ++p;
  return p;
}

// Computes chunk `c` and publishes it unless another thread published it first.
void TeamJob::run_chunk(PhaseState& s, int p, int64_t c, std::vector<float>& scratch) {
  const int64_t start = now_ns();
  compute(p, c, scratch.data());
  uint64_t expected = tag(kClaimed);
  if (!s.chunk[c].state.compare_exchange_strong(expected, tag(kPublishing), std::memory_order_acq_rel)) return;
  publish(p, c, scratch.data());
  s.chunk[c].busy_ns.store(now_ns() - start, std::memory_order_relaxed);
  s.chunk[c].state.store(tag(kDone), std::memory_order_release);
  s.done.fetch_add(1, std::memory_order_acq_rel);
}

bool TeamJob::take_over(int p, std::vector<float>& scratch) {
  PhaseState& s = *phases_[p];
  int64_t finished = 0, busy_ns = 0;
  for (int64_t c = 0; c < s.chunks; ++c) {
    if (s.chunk[c].state.load(std::memory_order_acquire) != tag(kDone)) continue;
    ++finished;
    busy_ns += s.chunk[c].busy_ns.load(std::memory_order_relaxed);
  }
  const int64_t stall = finished > 0 ? std::max(kMinStallNs, kStallFactor * busy_ns / finished) : kFirstStallNs;
  const int64_t now = now_ns();
  for (int64_t c = 0; c < s.chunks; ++c) {
    if (s.chunk[c].state.load(std::memory_order_acquire) != tag(kClaimed)) continue;
    int64_t since = s.chunk[c].claimed_at.load(std::memory_order_relaxed);
    if (now - since < stall) continue;
    // One thread takes a stalled chunk over at a time: the new claim time tells the others.
    if (!s.chunk[c].claimed_at.compare_exchange_strong(since, now, std::memory_order_relaxed)) continue;
    run_chunk(s, p, c, scratch);
    return true;
  }
  return false;
}

int64_t TeamJob::claim(PhaseState& s) const {
  const int64_t c = s.next.fetch_add(1, std::memory_order_relaxed);
  if (c >= s.chunks) return -1;
  s.chunk[c].claimed_at.store(now_ns(), std::memory_order_relaxed);
  s.chunk[c].state.store(tag(kClaimed), std::memory_order_release);
  return c;
}

void TeamJob::work(std::vector<float>& scratch) {
  if (scratch.size() < scratch_floats()) scratch.resize(scratch_floats());
  int64_t ahead = -1;  // a chunk of phase p claimed while phase p − 1 ended
  for (int p = first_incomplete(); p < phase_count_; ++p) {
    PhaseState& s = *phases_[p];
    if (ahead >= 0) {
      // Its time counts from now: it was not stalled while its phase could not begin.
      s.chunk[ahead].claimed_at.store(now_ns(), std::memory_order_relaxed);
      run_chunk(s, p, ahead, scratch);
      ahead = -1;
    }
    for (int64_t c; (c = claim(s)) >= 0;) run_chunk(s, p, c, scratch);
    // Every chunk is claimed: wait for the others, computing again any that stall,
    // and meanwhile fetch what a chunk of the next phase reads.
    const int64_t waiting_since = now_ns();
    int64_t next_look = waiting_since + kMinStallNs;
    bool fetching = false;
    int64_t piece = 0;
    if (p + 1 < phase_count_ && !complete(p)) {
      ahead = claim(*phases_[p + 1]);
      fetching = ahead >= 0;
    }
    while (!complete(p)) {
      const int64_t now = now_ns();
      if (now >= next_look) {
        if (take_over(p, scratch)) continue;
        next_look = now + kMinStallNs / 2;
      }
      if (fetching) fetching = prefetch(p + 1, ahead, piece++);
      else if (now - waiting_since > kSpinBeforeYieldNs) std::this_thread::yield();
      else cpu_pause();
    }
  }
}

// ---- The team

struct StepTeam::State {
  std::mutex run_mutex;  // held by the caller whose job runs
  std::mutex job_mutex;  // guards job and job_threads
  std::shared_ptr<TeamJob> job;
  int job_threads = 0;
  std::atomic<uint32_t> generation{0};
  std::atomic<int> sleepers{0};
  int workers = 0;  // started so far; only grows, under run_mutex

  // `seen`: the generation before the job it is started for, so that a thread
  // which starts late still takes part in that job.
  void worker(int index, uint32_t seen);
};

void StepTeam::State::worker(int index, uint32_t seen) {
  std::vector<float> scratch;
  bool needed = true;  // whether this thread took part in the last job
  for (;;) {
    // Spin a little after taking part in a job: the next one is usually close.
    if (needed) {
      const auto until = std::chrono::steady_clock::now() + kIdleSpin;
      while (generation.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) cpu_pause();
    }
    if (generation.load() == seen) {
      sleepers.fetch_add(1);
      generation.wait(seen);
      sleepers.fetch_sub(1);
    }
    seen = generation.load(std::memory_order_acquire);
    std::shared_ptr<TeamJob> current;
    {
      std::lock_guard lock(job_mutex);
      current = job;
      needed = current && index + 1 < job_threads;
    }
    if (needed) current->work(scratch);
  }
}

StepTeam::StepTeam() : state_(std::make_shared<State>()) {}

StepTeam& StepTeam::shared() {
  // Never destroyed: its threads sleep on its state until the process ends.
  static StepTeam* team = new StepTeam();
  return *team;
}

bool StepTeam::run(const std::shared_ptr<TeamJob>& job, int threads) {
  State& s = *state_;
  std::unique_lock running(s.run_mutex, std::try_to_lock);
  if (!running.owns_lock()) return false;
  threads = std::clamp(threads, 1, machine_cores());
  while (s.workers < threads - 1) {
    try {
      std::thread([state = state_, index = s.workers, seen = s.generation.load()] { state->worker(index, seen); })
          .detach();
    } catch (const std::system_error&) {
      threads = s.workers + 1;  // no more threads to be had: run with those there are
      break;
    }
    ++s.workers;
  }
  if (threads > 1) {
    {
      std::lock_guard lock(s.job_mutex);
      s.job = job;
      s.job_threads = threads;
    }
    s.generation.fetch_add(1);
    if (s.sleepers.load() > 0) s.generation.notify_all();
  }
  static thread_local std::vector<float> scratch;
  job->work(scratch);
  if (threads > 1) {
    std::lock_guard lock(s.job_mutex);
    s.job.reset();
  }
  return true;
}

}  // namespace kovi
