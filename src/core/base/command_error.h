// The failure of a command: a message text the page receives as it is, a fixed
// English phrase followed by the cause, such as "Failed to save settings: Is a
// directory". Bodies throw it; the dispatcher turns it into the call's failure.
#pragma once

#include <stdexcept>
#include <string>

namespace kovi {

class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& message)
      : std::runtime_error(message), message_(message) {}

  // The whole text; unlike what(), it keeps bytes after a NUL (an id as received).
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace kovi
