#include "engine/error.h"

#include <c10/util/Exception.h>

namespace kovi {

std::string current_error_message() {
  try {
    throw;
  } catch (const c10::Error& e) {
    // what_without_backtrace() still ends in the source location; keep the message line.
    std::string text = e.what_without_backtrace();
    if (auto cut = text.find('\n'); cut != std::string::npos) text.resize(cut);
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace kovi
