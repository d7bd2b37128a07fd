/*
 * Turns the status of a finished change into the response: 204 on success, otherwise SendError
 * with 500.
 */
#include "api/common/answer.h"

namespace orlane::api::common {

asio::awaitable<void> SendNoContentOrFailure(http::ResponseWriter& w, const util::Status& done, const char* failure) {
  if (!done) {
    co_await SendError(w, 500, failure, done.error());
    co_return;
  }
  w.WriteHeader(204);
}

}  // namespace orlane::api::common
