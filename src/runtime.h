// The asynchronous runtime of the window's commands: a pool of worker threads
// that runs command tasks (C++20 coroutines on Boost.Asio), and a separate pool
// for blocking work (model loading, recognition, downloads, screen capture), so
// that a long job never holds a worker that other tasks need.
//
// A task waits for blocking work with `co_await runtime.run_blocking(job)`; the
// task resumes on a worker when the job is done.
#pragma once

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include "command_error.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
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

  // Runs `job` on the blocking pool and resumes the awaiting task with its result.
  // A CommandError thrown by the job reaches the task unchanged; any other
  // exception becomes TaskFailedError.
  template <typename Job, typename Result = std::invoke_result_t<Job&>>
  boost::asio::awaitable<Result> run_blocking(Job job) {
    if constexpr (std::is_void_v<Result>) {
      co_await run_blocking([job = std::move(job)]() mutable {
        job();
        return std::monostate{};
      });
    } else {
      std::optional<Result> outcome = co_await boost::asio::async_initiate<
          const boost::asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Result>)>(
          [this, job = std::move(job)](auto handler) mutable {
            // The guard keeps the workers' pool from finishing while the job runs.
            auto guard = boost::asio::make_work_guard(
                boost::asio::get_associated_executor(handler, workers_.get_executor()));
            boost::asio::post(blocking_, [job = std::move(job), handler = std::move(handler),
                                          guard = std::move(guard)]() mutable {
              std::exception_ptr error;
              std::optional<Result> result;
              try {
                result.emplace(job());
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
                std::move(handler)(error, std::move(result));
              });
            });
          },
          boost::asio::use_awaitable);
      co_return std::move(*outcome);
    }
  }

 private:
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
};

}  // namespace kovi
