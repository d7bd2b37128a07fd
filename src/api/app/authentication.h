#pragma once
// Access to the app API: the app-token check in front of the app's server routes, and the
// activation that completes a QR pairing.

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>

#include "api/common/context.h"
#include "http/router.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::database::pg {
class Pool;
}

namespace orlane::api::app {

// The request step of the app's server routes. The Authorization header with one leading
// "Bearer " removed (exact case; a header without it is taken whole) must be a paired app
// token (looked up when database::IsLookableAppToken; tokens paired by earlier releases keep
// working whatever their length); anything else, an empty header and a failing lookup included,
// is refused with 401 and an empty body. An accepted request carries its database::PairedApp
// under common::kPairedAppKey (its last use noted, database::FindPairedApp). A pairing token that was only shown as a
// QR code is not a credential.
http::Step paviloAuthentication(std::shared_ptr<database::pg::Pool> pool);

// The activation body: the app's own token, which replaces the pairing token, and the name of
// the device, shown to the operator.
struct activate {
  std::string token;
  std::string deviceName;
};
constexpr auto FieldsOf(const activate* /*record*/) {
  return std::tuple{util::JsonField("token", &activate::token), util::JsonField("deviceName", &activate::deviceName)};
}

// The longest device name accepted.
inline constexpr std::size_t kMaxDeviceNameBytes = 255;

// What makes a decoded activation unusable: an app token that is not of a sound shape
// (database::IsWellFormedAppToken), a device name longer than kMaxDeviceNameBytes or with a
// control character. The error names the rule broken.
util::Status CheckActivation(const activate& a);

// POST /api/pavilo/login?token=<pairing token> with an activation body: the pairing token
// becomes the app's token with the device name, and the waiting pairing stream is told; 204.
// 400 "Failed to decode request body" (checked first; also for a body CheckActivation refuses);
// 400 "Invalid authentication token" for a missing, unknown, already paired or expired pairing
// token, for an app token equal to the pairing token (which was shown in the QR code), and when
// pairing fails (the app's token is already stored, for instance).
http::Handler activatePaviloToken(common::Services services);

}  // namespace orlane::api::app
