/*
 * Compares the path's key with one fixed name and reads the environment at each matching request,
 * so no other variable can be fetched here.
 */
#include "api/ui/settings.h"

#include "api/common/context.h"
#include "util/env.h"

namespace orlane::api::ui {

http::Handler getSettingsValue() {
  return [](http::Request& req, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (req.PathVar("key") != "registrationkey") {
      co_await common::SendError(w, 404, "Key not found");
      co_return;
    }
    co_await common::SendJson(w, util::GetEnv("REGISTRATION_KEY"));
  };
}

}  // namespace orlane::api::ui
