// The engine's one error type.
//
// Every failure of the OCR engine (a file that cannot be read, a weight of the
// wrong shape, an image that does not decode, a tensor-library error) reaches
// the caller as an EngineError: a formatted English message, plus the error
// that caused it when there is one. Callers outside src/engine/ see no other
// exception type from the engine: errors of libtorch, the tokenizer and the
// image decoders are translated here, once, with their message kept.
#pragma once

#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace kovi {

class EngineError : public std::runtime_error {
 public:
  explicit EngineError(const std::string& message) : std::runtime_error(message) {}
  EngineError(const std::string& message, std::exception_ptr cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}

  // The error this one was made from, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Builds an EngineError from pieces streamed in order:
//   throw engine_error("Unsupported GGUF version: ", version);
template <typename... Parts>
EngineError engine_error(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return EngineError(out.str());
}

// The message of the exception currently being handled, for wrapping:
//   catch (...) { throw EngineError(prefix + current_error_message(), std::current_exception()); }
std::string current_error_message();

// Runs `body` and turns any exception that is not already an EngineError
// (libtorch's c10::Error, std::bad_alloc, ...) into one with the same message.
// c10::Error's what() carries a C++ backtrace; the message kept is its first line.
template <typename Body>
auto translate_errors(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const EngineError&) {
    throw;
  } catch (...) {
    throw EngineError(current_error_message(), std::current_exception());
  }
}

}  // namespace kovi
