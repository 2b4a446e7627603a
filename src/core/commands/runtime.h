// The asynchronous runtime of the window's commands: a pool of worker threads
// that runs command tasks (C++20 coroutines on Boost.Asio), and a separate pool
// for blocking work (model loading, recognition, downloads, screen capture), so
// that a long job never holds a worker that other tasks need.
//
// A task waits for blocking work with `co_await runtime.run_blocking(job)`; the
// task resumes on a worker when the job is done.
#pragma once

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include "core/base/command_error.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <variant>

namespace kovi {

// A blocking job ended with an exception other than CommandError: the task
// itself failed. The message is "Task failed: " followed by what the job threw.
class TaskFailedError : public CommandError {
 public:
  explicit TaskFailedError(const std::string& description)
      : CommandError("Task failed: " + description) {}
};

namespace runtime_detail {
template <typename Result>
struct BlockingSignature {
  using type = void(std::exception_ptr, Result);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace runtime_detail

class Runtime {
 public:
  // 0 threads: one worker per hardware thread (at least 2), and 16 blocking
  // threads or twice the workers, whichever is more.
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0);
  // Waits until every task and blocking job has finished. Must not run on one of
  // the runtime's own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::thread_pool::executor_type executor() { return workers_.get_executor(); }

  // Starts `task` on a worker; `task` must handle its own exceptions.
  void spawn(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(workers_.get_executor(), std::move(task), boost::asio::detached);
  }

  // Runs `job` on the blocking pool and resumes the awaiting task with its result,
  // which must be default-constructible (or void). A CommandError thrown by the
  // job reaches the task unchanged; any other exception becomes TaskFailedError.
  //
  // This is a plain function, not a coroutine, and callers should pass a named
  // job: GCC 12 destroys temporaries with destructors that appear inside a
  // co_await expression twice when they are handed to a coroutine.
  template <typename Job, typename Result = std::invoke_result_t<Job&>>
  auto run_blocking(Job job) {
    using Signature = typename runtime_detail::BlockingSignature<Result>::type;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
        BlockingStart<Job, Result>{this, std::move(job)}, boost::asio::use_awaitable);
  }

 private:
  template <typename Job, typename Result>
  struct BlockingStart {
    Runtime* runtime;
    Job job;

    template <typename Handler>
    void operator()(Handler handler) {
      // The guard keeps the workers' pool from finishing while the job runs.
      auto guard = boost::asio::make_work_guard(
          boost::asio::get_associated_executor(handler, runtime->workers_.get_executor()));
      boost::asio::post(runtime->blocking_, [job = std::move(job), handler = std::move(handler),
                                             guard = std::move(guard)]() mutable {
        std::exception_ptr error;
        [[maybe_unused]] std::conditional_t<std::is_void_v<Result>, std::monostate, Result> result{};
        try {
          if constexpr (std::is_void_v<Result>) {
            job();
          } else {
            result = job();
          }
        } catch (const CommandError&) {
          error = std::current_exception();
        } catch (const std::exception& e) {
          error = std::make_exception_ptr(TaskFailedError(e.what()));
        } catch (...) {
          error = std::make_exception_ptr(TaskFailedError("unknown exception"));
        }
        auto executor = guard.get_executor();
        boost::asio::post(executor, [handler = std::move(handler), error,
                                     result = std::move(result)]() mutable {
          if constexpr (std::is_void_v<Result>) {
            std::move(handler)(error);
          } else {
            std::move(handler)(error, std::move(result));
          }
        });
      });
    }
  };

  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
};

}  // namespace kovi
