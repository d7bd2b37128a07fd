#pragma once
// The change notification of the relay service.

#include <cstdint>
#include <optional>
#include <tuple>

#include "api/common/context.h"
#include "http/router.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::api::relay {

// The body of a change notification; a body that is not an object (null included) fails to read.
struct config {
  std::int64_t relayServerId = 0;
  std::optional<std::int64_t> relayClientId;
};
constexpr auto FieldsOf(const config* /*record*/) {
  return std::tuple{util::JsonField("relayServerId", &config::relayServerId),
                    util::JsonField("relayClientId", &config::relayClientId)};
}
util::Status ReadJson(const boost::json::value& v, config& c);

// PUT /api/relay/config/change: decodes the body (500 without body when it does not decode),
// starts a detached ReconfigureRelay for the named relay server (and client, if given) that logs
// "Failed to update relay config" on failure, and answers 202 at once.
http::Handler relayNotification(common::Services services);

}  // namespace orlane::api::relay
