// Standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace kovi {

// "Not Found" for 404, "Range Not Satisfiable" for 416, ...; "<unknown status
// code>" for a code without a standard phrase.
std::string_view http_reason_phrase(long status);

}  // namespace kovi
