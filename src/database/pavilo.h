#pragma once
// Tokens of the pavilo app: created for a QR pairing, paired with a device, checked on every
// app request. Pairing is announced on the channel PairingChannel(handed-out token).
//
// A pairing token is pending until it is paired, and only for a short while: it carries an
// expiry (column expires_at), after which it can no longer be paired. A paired token has none.
// Pending tokens without an expiry (left by earlier releases) count as expired.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pg/queryable.h"
#include "util/fields.h"
#include "util/json.h"
#include "util/time.h"

namespace orlane::database {

namespace asio = boost::asio;

struct PaviloToken {
  std::string Token;
  std::optional<std::string> DeviceName;  // set once paired
};
// An absent device name is left out of the JSON.
constexpr auto FieldsOf(const PaviloToken* /*record*/) {
  return std::tuple{util::Field("token", "token", &PaviloToken::Token),
                    util::Field("deviceName", "device_name", &PaviloToken::DeviceName, util::FieldOmittedWhenAbsent)};
}

// "opr_" + token: where the pairing of that token is announced (payload: the device name).
std::string PairingChannel(const std::string& token);

// The shortest and the longest app token: a shorter one could be guessed, a longer one is no
// device's token.
inline constexpr std::size_t kMinAppTokenLength = 32;
inline constexpr std::size_t kMaxAppTokenLength = 1024;
// True when token can be a newly activated app token: kMinAppTokenLength to kMaxAppTokenLength
// characters, each a visible ASCII character (no space, no control character).
bool IsWellFormedAppToken(std::string_view token);

// True when token is worth looking up among the paired app tokens: 1 to kMaxAppTokenLength bytes
// without a control character. Looser than IsWellFormedAppToken, so that the shorter tokens or
// tokens with spaces paired by earlier releases keep working.
bool IsLookableAppToken(std::string_view token);

// True when the token exists, is not paired and has not expired; false otherwise, also when
// the query fails.
asio::awaitable<bool> CheckPendingPaviloToken(pg::Queryable& db, const std::string& token);

// True when the token exists and is paired (has a device name): only such a token is a
// credential. False when it does not, is not yet paired, or the query fails.
asio::awaitable<bool> CheckPairedPaviloToken(pg::Queryable& db, const std::string& token);

// A new pending token (no device name, whatever the column's default) that expires `lifetime`
// from now by the database's clock: a random UUID in Base64 without padding (48 characters).
asio::awaitable<util::Result<std::string>> CreatePaviloToken(pg::Queryable& db, std::chrono::seconds lifetime);

// Pairs: renames handedOutToken, while it is still pending and has not expired, to newToken with
// the device name and without expiry, then notifies the pairing channel of handedOutToken.
// Fails with "failed to update token" when no such row had handedOutToken (another activation
// came first, or it expired) or no row has newToken afterwards; nothing is notified then.
asio::awaitable<util::Status> UpdatePaviloToken(pg::Queryable& db, const std::string& handed_out_token,
                                                const std::string& new_token, const std::string& device_name);

// Deletes the token if it is still pending (a paired token is left alone).
asio::awaitable<util::Status> DeletePendingPaviloToken(pg::Queryable& db, const std::string& token);

// Deletes every pending token that has expired; returns how many.
asio::awaitable<util::Result<std::int64_t>> DeleteExpiredPaviloTokens(pg::Queryable& db);

// Whether any app is paired.
asio::awaitable<util::Result<bool>> HasPairedApp(pg::Queryable& db);

// Every paired token; no order.
asio::awaitable<util::Result<std::vector<std::string>>> GetActiveTokens(pg::Queryable& db);

// A paired app as operators see it: never its token.
struct PairedApp {
  std::int64_t Id = 0;
  std::string DeviceName;
  std::optional<util::TimePoint> PairedAt;  // none for apps paired by earlier releases
  std::optional<util::TimePoint> LastSeen;  // none until its token was first used
};
constexpr auto FieldsOf(const PairedApp* /*record*/) {
  return std::tuple{util::Field("id", "id", &PairedApp::Id),
                    util::Field("deviceName", "device_name", &PairedApp::DeviceName),
                    util::Field("pairedAt", "paired_at", &PairedApp::PairedAt),
                    util::Field("lastSeen", "last_seen_at", &PairedApp::LastSeen)};
}

// How long a paired app's "last seen" may lag behind its latest request: a busy app writes its
// row at most once per this time.
inline constexpr int kLastSeenResolutionSeconds = 60;

// The paired app whose token this is, having marked it seen now when its last mark is older than
// kLastSeenResolutionSeconds; nullopt when the token is not a paired one or the query fails.
asio::awaitable<std::optional<PairedApp>> FindPairedApp(pg::Queryable& db, const std::string& token);

// Every paired app, the most recently paired first.
asio::awaitable<util::Result<std::vector<PairedApp>>> GetPairedApps(pg::Queryable& db);

// Deletes the paired app's token, so that it is refused from the next request on; returns the app
// that was revoked, nullopt when no paired app has this id.
asio::awaitable<util::Result<std::optional<PairedApp>>> RevokePairedApp(pg::Queryable& db, std::int64_t id);

}  // namespace orlane::database
