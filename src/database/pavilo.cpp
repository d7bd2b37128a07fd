/*
 * Keeps pairing tokens and the apps paired with them as rows of one table, pavilo_token, where a
 * null device_name marks a row as pending. A row starts pending with an expiry, is turned into a
 * paired one by an update that swaps its token for the app's own, and ends by deletion, either on
 * expiry or on revocation. Expiry and last use are judged by the database's now(), so the clock of
 * this process plays no part. The functions keep no state between calls and run on the Queryable
 * they are given, so the caller decides whether several share a transaction.
 */
#include "database/pavilo.h"

#include "database/pg/record_rows.h"
#include "database/rows.h"
#include "util/base64.h"
#include "util/uuid.h"

namespace orlane::database {

namespace {

constexpr const char* kCheckPendingToken =
    "select 1 from pavilo_token where token = $1 and device_name is null and expires_at > now()";
constexpr const char* kInsertPendingToken =
    "insert into pavilo_token (token, device_name, expires_at) values ($1, null, now() + make_interval(secs => $2)) "
    "on conflict do nothing";
// The where clause repeats the pending test, so of two activations of one token the second waits
// for the row lock, finds the token changed and updates no row.
constexpr const char* kPairToken =
    "update pavilo_token set token = $2, device_name = $3, expires_at = null, paired_at = now() "
    "where token = $1 and device_name is null and expires_at > now()";
constexpr const char* kDeletePendingToken = "delete from pavilo_token where token = $1 and device_name is null";
constexpr const char* kCheckPairedToken = "select 1 from pavilo_token where token = $1 and device_name is not null";
constexpr const char* kCountTokens = "select count(*) as n from pavilo_token where token = $1";
constexpr const char* kAnnouncePairing = "select pg_notify($1, $2)";
constexpr const char* kSelectPairedTokens = "select token from pavilo_token where device_name is not null";
constexpr const char* kSelectAnyPairedToken =
    "select exists (select 1 from pavilo_token where device_name is not null) as paired";
// Null needs its own test: "expires_at <= now()" yields null for it, which would leave such rows
// in place.
constexpr const char* kDeleteExpiredTokens =
    "delete from pavilo_token where device_name is null and (expires_at is null or expires_at <= now())";

// The mark is re-checked on the locked row, so requests of one app that arrive together write it once.
const std::string kFindPairedApp =
    "with found as (select " + pg::ColumnList<PairedApp>() +
    " from pavilo_token where token = $1 and device_name is not null), "
    "seen as (update pavilo_token t set last_seen_at = now() from found where t.id = found.id and "
    "(t.last_seen_at is null or t.last_seen_at < now() - make_interval(secs => $2))) "
    "select * from found";
// PostgreSQL puts nulls first in a descending order, so without "nulls last" apps lacking a
// pairing time would lead the list.
const std::string kSelectPairedApps = "select " + pg::ColumnList<PairedApp>() +
                                      " from pavilo_token where device_name is not null"
                                      " order by paired_at desc nulls last, id desc";
const std::string kRevokePairedApp =
    "delete from pavilo_token where id = $1 and device_name is not null returning " + pg::ColumnList<PairedApp>();

}  // namespace

// PostgreSQL limits a channel name to 63 bytes; a token of 48 characters gives 52. Base64 mixes
// upper and lower case, so a LISTEN has to quote the name or it is folded to lower case.
std::string PairingChannel(const std::string& token) { return "opr_" + token; }

bool IsWellFormedAppToken(std::string_view token) {
  if (token.size() < kMinAppTokenLength || token.size() > kMaxAppTokenLength) return false;
  for (char c : token) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so below the space) or
    // unsigned (above '~').
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

bool IsLookableAppToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxAppTokenLength) return false;
  // Unsigned on purpose: as a signed char, a byte from 0x80 up would be negative and count as a
  // control character. Here such bytes pass, as does the space (0x20).
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

asio::awaitable<bool> CheckPendingPaviloToken(pg::Queryable& db, const std::string& token) {
  auto result = co_await db.Query(kCheckPendingToken, token);
  co_return result && result->RowCount() > 0;
}

asio::awaitable<util::Status> DeletePendingPaviloToken(pg::Queryable& db, const std::string& token) {
  co_return StatusOf(co_await db.Query(kDeletePendingToken, token));
}

asio::awaitable<util::Result<std::int64_t>> DeleteExpiredPaviloTokens(pg::Queryable& db) {
  auto deleted = co_await db.Query(kDeleteExpiredTokens);
  if (!deleted) co_return deleted.error();
  co_return deleted->AffectedRows();
}

asio::awaitable<bool> CheckPairedPaviloToken(pg::Queryable& db, const std::string& token) {
  auto result = co_await db.Query(kCheckPairedToken, token);
  co_return result && result->RowCount() > 0;
}

asio::awaitable<util::Result<std::string>> CreatePaviloToken(pg::Queryable& db, std::chrono::seconds lifetime) {
  // The UUID's 36 characters of text become 36 / 3 * 4 = 48 in Base64.
  std::string token = util::Base64EncodeUnpadded(util::NewUuid());
  // The device name is set to NULL explicitly: a database upgraded from an earlier release
  // gives the column the default '', which would make the new token count as paired.
  const double seconds = static_cast<double>(lifetime.count());
  // make_interval takes its seconds as double precision, hence the conversion. A lifetime of zero
  // or less stores a token that has already expired.
  auto inserted = co_await db.Query(kInsertPendingToken, token, seconds);
  if (!inserted) co_return inserted.error();
  co_return token;
}

asio::awaitable<util::Status> UpdatePaviloToken(pg::Queryable& db, const std::string& handed_out_token,
                                                const std::string& new_token, const std::string& device_name) {
  auto updated = co_await db.Query(kPairToken, handed_out_token, new_token, device_name);
  // A new token that is stored already: the database's report would name it, and it is an app's
  // credential.
  if (!updated && updated.error().DatabaseFields() && updated.error().DatabaseFields()->code == "23505") {
    co_return util::Error("failed to update token");
  }
  if (!updated) co_return updated.error();
  // An update that matches no row is a success to the database, so a lost or expired pairing shows
  // only in the row count.
  if (updated->AffectedRows() == 0) co_return util::Error("failed to update token");
  auto counted = co_await db.Query(kCountTokens, new_token);
  if (!counted || counted->RowCount() != 1 || (*counted)[0].Text("n") == "0") {
    co_return util::Error("failed to update token");
  }
  // The channel is named after the handed-out token, although its row now carries the new one.
  // Inside a transaction PostgreSQL delivers the notification at commit, and a rollback drops it
  // along with the pairing.
  co_return StatusOf(co_await db.Query(kAnnouncePairing, PairingChannel(handed_out_token), device_name));
}

asio::awaitable<util::Result<bool>> HasPairedApp(pg::Queryable& db) {
  auto result = co_await db.Query(kSelectAnyPairedToken);
  if (!result) co_return result.error();
  bool paired = false;
  // "select exists" yields exactly one row, so another count is reported as an error and not as
  // "no app paired".
  if (result->RowCount() != 1) co_return util::Error("no answer");
  if (util::Status scanned = (*result)[0].Scan("paired", paired); !scanned) co_return scanned.error();
  co_return paired;
}

asio::awaitable<util::Result<std::vector<std::string>>> GetActiveTokens(pg::Queryable& db) {
  auto result = co_await db.Query(kSelectPairedTokens);
  if (!result) co_return result.error();
  co_return MapRows<std::string>(*result,
                                 [](const pg::Row& row, std::string& token) { return row.Scan("token", token); });
}

}  // namespace orlane::database

namespace orlane::database {

asio::awaitable<std::optional<PairedApp>> FindPairedApp(pg::Queryable& db, const std::string& token) {
  // The update in the query runs although the final select never reads it. Both see the same
  // snapshot, so LastSeen holds the mark from before this call. With a resolution of 60 seconds, a
  // mark 45 seconds old stays and one 75 seconds old is renewed.
  auto result = co_await db.Query(kFindPairedApp, token, kLastSeenResolutionSeconds);
  if (!result || result->RowCount() == 0) co_return std::nullopt;
  auto apps = MapRows<PairedApp>(*result, pg::RecordColumns<PairedApp>(*result));
  if (!apps || apps->empty()) co_return std::nullopt;
  co_return std::move(apps->front());
}

asio::awaitable<util::Result<std::vector<PairedApp>>> GetPairedApps(pg::Queryable& db) {
  auto result = co_await db.Query(kSelectPairedApps);
  if (!result) co_return result.error();
  co_return MapRows<PairedApp>(*result, pg::RecordColumns<PairedApp>(*result));
}

asio::awaitable<util::Result<std::optional<PairedApp>>> RevokePairedApp(pg::Queryable& db, std::int64_t id) {
  // Deleting and reading the row in one statement means that of two revocations of one id only one
  // gets the app back.
  auto result = co_await db.Query(kRevokePairedApp, id);
  if (!result) co_return result.error();
  auto apps = MapRows<PairedApp>(*result, pg::RecordColumns<PairedApp>(*result));
  if (!apps) co_return apps.error();
  // An unknown id, or that of a pending token, is a success holding an empty optional, which keeps
  // it apart from a failed query.
  if (apps->empty()) co_return std::optional<PairedApp>();
  co_return std::optional<PairedApp>(std::move(apps->front()));
}

}  // namespace orlane::database
