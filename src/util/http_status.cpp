#include "util/http_status.h"

#include <boost/beast/http/status.hpp>

#include <ostream>

namespace orlane::util {

std::string HttpStatusText(int code) {
  namespace http = boost::beast::http;
  std::string text = std::to_string(code);
  if (code < 0 || code > 999) return text;
  http::status status = http::int_to_status(static_cast<unsigned>(code));
  if (status == http::status::unknown) return text;
  auto reason = http::obsolete_reason(status);
  text += ' ';
  text.append(reason.data(), reason.size());
  return text;
}

}  // namespace orlane::util
