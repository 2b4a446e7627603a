// StepTeam: threads that run one job of many small dependent phases together,
// at the pace of whichever of them the scheduler is running.
//
// A decode step is about a hundred and sixty small phases (a product, a norm,
// a piece of attention) that each take tens of microseconds. Run as parallel
// regions, every phase ends at a barrier that waits for all of its threads, and
// on a busy machine some thread of the team is nearly always waiting for a core:
// the whole step then moves at the pace of its slowest thread at every phase.
//
// Here a phase is a number of independent chunks. Threads claim chunks as they
// come free and a phase is complete when all of its chunks are published, not
// when all threads have arrived: a thread that is not running holds up nobody,
// and a thread that joins late starts at the first phase not yet complete. A
// chunk whose thread stalls (preempted while computing it) is computed again by
// a thread with nothing left to claim; the first to finish publishes it and
// the other result is dropped. That is why a chunk computes into the thread's
// own scratch and only publish() writes memory that others read.
//
// The calling thread takes part and returns when the last phase is complete;
// threads of the team that were held up may still be finishing a chunk of an
// old job then, which is why they hold the job (shared_ptr) and why a job's
// compute() must read only memory the job keeps alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kovi {

// One job: the phases, their chunks, and the state of the chunks. Derived
// classes hold the job's data; the team runs any number of them, one at a time.
class TeamJob {
 public:
  TeamJob();
  virtual ~TeamJob();

  // Sets the number of chunks of each phase, in order, and forgets all progress.
  // Called by the job's owner before it hands the job to StepTeam::run().
  void reset(const std::vector<int64_t>& chunks_per_phase);

  // Floats of scratch that compute() may use for any chunk.
  virtual std::size_t scratch_floats() const = 0;
  // Computes chunk `c` of phase `p` into `scratch`, reading what earlier phases
  // published. May run more than once for a chunk, on several threads at once,
  // also after the job has ended; must not write anything but `scratch`.
  virtual void compute(int p, int64_t c, float* scratch) const = 0;
  // Makes the result of chunk `c` of phase `p` visible to later phases. Runs
  // exactly once per chunk, with the scratch of one of its computes.
  virtual void publish(int p, int64_t c, const float* scratch) = 0;
  // Brings piece `piece` (0, 1, ...) of the memory that chunk `c` of phase `p`
  // will read toward this core's caches, before that phase may begin: only what
  // no phase writes (weights, say). Returns false when there is no such piece.
  // A thread with nothing left to claim in a phase claims a chunk of the next one
  // and fetches its memory while the others finish, so that the time the phase
  // ends apart on the threads is not lost to the memory bus.
  virtual bool prefetch(int p, int64_t c, int64_t piece) const { return false; }

 private:
  friend class StepTeam;
  struct PhaseState;
  void work(std::vector<float>& scratch);
  int first_incomplete() const;
  void run_chunk(PhaseState& s, int p, int64_t c, std::vector<float>& scratch);
  int64_t claim(PhaseState& s) const;
  bool take_over(int p, std::vector<float>& scratch);
  bool complete(int p) const;

  // A chunk's state of this run of the job: the run's number and the state.
  uint64_t tag(uint8_t state) const { return run_ << 2 | state; }

  std::vector<std::unique_ptr<PhaseState>> phases_;
  int phase_count_ = 0;
  uint64_t run_ = 0;  // counts the resets; a chunk tagged with an earlier run is free
};

class StepTeam {
 public:
  // The process's team. Its threads start when first needed and live as long as
  // the process; between jobs they spin briefly, then sleep.
  static StepTeam& shared();

  // Runs `job` on `threads` threads, the calling one among them (at least 1, at
  // most the machine's cores); returns when every phase is complete. Returns
  // false at once, running nothing, when the team is running another job: that
  // caller then computes its step another way.
  bool run(const std::shared_ptr<TeamJob>& job, int threads);

  StepTeam(const StepTeam&) = delete;
  StepTeam& operator=(const StepTeam&) = delete;

 private:
  StepTeam();
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kovi
