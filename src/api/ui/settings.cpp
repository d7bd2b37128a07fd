#include "api/ui/settings.h"

#include <optional>
#include <string>
#include <tuple>

#include "api/common/context.h"
#include "util/env.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::api::ui {

namespace {

// An absent address is null in JSON.
struct EnrollmentSettings {
  std::optional<std::string> public_url;
};
constexpr auto FieldsOf(const EnrollmentSettings* /*record*/) {
  return std::tuple{util::JsonField("publicUrl", &EnrollmentSettings::public_url)};
}

std::optional<std::string> ExplicitPublicUrl() {
  std::string url = util::GetEnv("PUBLIC_URL");
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return std::nullopt;
  return url;
}

}  // namespace

http::Handler getSettingsValue() {
  return [](http::Request& req, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (req.PathVar("key") != "registrationkey") {
      co_await common::SendError(w, 404, "Key not found");
      co_return;
    }
    co_await common::SendJson(w, util::GetEnv("REGISTRATION_KEY"));
  };
}

http::Handler GetEnrollmentSettings() {
  return [](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    // A named local: g++ 12 destroys a temporary holding a string twice across a co_await.
    const EnrollmentSettings settings{ExplicitPublicUrl()};
    co_await common::SendJson(w, settings);
  };
}

}  // namespace orlane::api::ui
