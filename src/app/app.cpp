#include "app/app.h"

#include "core/base/process_files.h"
#include "core/store/leftovers.h"
#include "core/store/temp_files.h"
#include "mcp/server.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <exception>
#include <string>
#include <system_error>

namespace kovi {
namespace {

void report_fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

struct ThreadStart {
  const char* name;
  const std::function<void()>* body;
};

void* thread_entry(void* start) {
  const auto* s = static_cast<const ThreadStart*>(start);
  // Named by the thread itself, so the name is there before the body runs.
  pthread_setname_np(pthread_self(), s->name);
  (*s->body)();
  return nullptr;
}

void run_on_pthread(std::size_t stack_bytes, const char* name, const std::function<void()>& body) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) throw std::system_error(error, std::generic_category());
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  // `start` and the body outlive the thread: this function joins it.
  ThreadStart start{name, &body};
  if (!error) error = pthread_create(&thread, &attributes, thread_entry, &start);
  pthread_attr_destroy(&attributes);
  if (error) throw std::system_error(error, std::generic_category());
  pthread_join(thread, nullptr);
}

// The agent server on a thread of its own. Its stop ends it in order:
// accepting stops, running agent calls may answer within the grace period,
// and their temporary files are removed when they cannot.
AgentServerStop start_agent_server(uint16_t port) {
  std::shared_ptr<mcp::McpServerThread> server = mcp::spawn_mcp_server_thread(port);
  return [server](std::chrono::milliseconds grace) { return server->shutdown(grace); };
}

// The end of run() once the dispatcher exists: stop what still runs, remove
// what the commands left in the temporary directory, then `relaunch` when it
// is set.
int shut_down(std::unique_ptr<CommandDispatcher> dispatcher, const AgentServerStop& stop_agent,
              std::chrono::milliseconds grace, int exit_code, const std::function<void()>& relaunch) {
  // A batch stops before its next page or file; a recognition in progress
  // cannot be interrupted and gets the grace period.
  dispatcher->batch_cancel_state().cancelled.store(true);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  const bool agent_ended = !stop_agent || stop_agent(grace);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!agent_ended || !dispatcher->wait_until_idle(std::max(left, std::chrono::milliseconds(0)))) {
    // Destroying the dispatcher would wait for the stragglers; end without
    // them, but leave no temporary file behind. A restart still happens: the
    // user gets the program back, without the calls given up on.
    remove_listed_temp_paths();
    std::fflush(stdout);
    std::fflush(stderr);
    if (relaunch) relaunch();
    std::_Exit(exit_code);
  }
  dispatcher.reset();
  remove_listed_temp_paths();
  if (relaunch) relaunch();
  return exit_code;
}

}  // namespace

StartEnvironment default_start_environment() {
  StartEnvironment environment;
  environment.start_agent_server = start_agent_server;
  environment.run_on_thread = run_on_pthread;
  environment.program = running_program_file();
  return environment;
}

int run(DesktopShell& shell) { return run(shell, default_start_environment()); }

int run(DesktopShell& shell, StartEnvironment environment) {
  // What earlier processes left goes before this run makes anything of its
  // own: entries with this process's id are an earlier program's too (a
  // relaunch keeps the id). The temporary directory first, since the agent
  // server may make a file there with its first call; beside the program only
  // an update, at the page's asking, makes one.
  remove_temporary_leftovers();
  remove_program_leftovers(environment.program);
  AgentServerStop stop_agent;
  try {
    stop_agent = environment.start_agent_server(MCP_PORT);
  } catch (const std::system_error& e) {
    report_fatal("failed to spawn thread: " + e.code().message());
    return kFatalExitCode;
  }

  shell.add_plugins();
  std::shared_ptr<AppHandle> app = shell.app_handle();
  // Before any command can write there; the agent server never does.
  remove_data_leftovers(*app);
  // The shared state (model, batch cancel flag) lives in the dispatcher's context.
  auto dispatcher = std::make_unique<CommandDispatcher>(std::move(app), environment.core);

  // The context is built on a thread with a deep stack; its failure is told
  // apart from a failure to create that thread.
  std::exception_ptr context_failure;
  try {
    environment.run_on_thread(kContextThreadStackBytes, kContextThreadName, [&] {
      try {
        shell.build_context();
      } catch (...) {
        context_failure = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    report_fatal("unable to create thread with 8MiB stack: " + e.code().message());
    return shut_down(std::move(dispatcher), stop_agent, environment.shutdown_grace, kFatalExitCode, {});
  }
  if (context_failure) {
    report_fatal("The generated context panicked during creation.");
    return shut_down(std::move(dispatcher), stop_agent, environment.shutdown_grace, kFatalExitCode, {});
  }

  int exit_code = 0;
  try {
    shell.run_app(*dispatcher);
  } catch (const std::exception& e) {
    report_fatal(std::string("error while running application: ") + e.what());
    exit_code = kFatalExitCode;
  } catch (...) {
    report_fatal("error while running application: unknown error");
    exit_code = kFatalExitCode;
  }
  const bool restart = exit_code == 0 && shell.restart_requested();
  return shut_down(std::move(dispatcher), stop_agent, environment.shutdown_grace, exit_code,
                   restart ? environment.relaunch : std::function<void()>());
}

}  // namespace kovi
