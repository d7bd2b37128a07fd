#pragma once
// Tokens of the pavilo app: created for a QR pairing, paired with a device, checked on every
// app request. Pairing is announced on the channel PairingChannel(handed-out token).

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "database/pg/queryable.h"
#include "util/json.h"

namespace orlane::database {

namespace asio = boost::asio;

struct PaviloToken {
  std::string Token;
  std::optional<std::string> DeviceName;  // set once paired
};
// {"token","deviceName" (left out when absent)}
void WriteJson(util::JsonWriter& w, const PaviloToken& t);

// "opr_" + token: where the pairing of that token is announced (payload: the device name).
std::string PairingChannel(const std::string& token);

// True when the token exists, paired or not; false when it does not or the query fails.
asio::awaitable<bool> CheckPaviloToken(pg::Queryable& db, const std::string& token);

// True when the token exists and is paired (has a device name): only such a token is a
// credential. False when it does not, is not yet paired, or the query fails.
asio::awaitable<bool> CheckPairedPaviloToken(pg::Queryable& db, const std::string& token);

// A new unpaired token (no device name, whatever the column's default): a random UUID in
// Base64 without padding (48 characters).
asio::awaitable<util::Result<std::string>> CreatePaviloToken(pg::Queryable& db);

// Pairs: renames handedOutToken, while it is still unpaired, to newToken with the device name,
// then notifies the pairing channel of handedOutToken. Fails with "failed to update token" when
// no unpaired row had handedOutToken (another activation came first) or no row has newToken
// afterwards; nothing is notified then.
asio::awaitable<util::Status> UpdatePaviloToken(pg::Queryable& db, const std::string& handedOutToken,
                                                const std::string& newToken, const std::string& deviceName);

// Every paired token; no order.
asio::awaitable<util::Result<std::vector<std::string>>> GetActiveTokens(pg::Queryable& db);

}  // namespace orlane::database
