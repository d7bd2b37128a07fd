#pragma once
// The status line text of an HTTP status code.

#include <string>

namespace orlane::util {

// The code followed by its standard reason phrase, such as "404 Not Found"; just the code
// for a code without a known phrase ("599").
std::string HttpStatusText(int code);

}  // namespace orlane::util
