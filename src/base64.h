// Base64 in the standard alphabet (A-Z, a-z, 0-9, "+", "/") with "=" padding.
#pragma once

#include <string>
#include <string_view>

namespace kovi {

std::string base64_encode(std::string_view bytes);

}  // namespace kovi
