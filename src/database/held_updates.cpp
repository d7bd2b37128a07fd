#include "database/held_updates.h"

#include "database/rows.h"

namespace orlane::database {

namespace {

constexpr std::string_view kHoldUpdate = "insert into held_updates (server_id) values ($1) on conflict do nothing";
constexpr std::string_view kReleaseHeldUpdate = "delete from held_updates where server_id = $1";
constexpr std::string_view kTakeHeldUpdate = "delete from held_updates where server_id = $1 returning server_id";
const std::string kListHeldUpdates = "select h.server_id, coalesce(s.is_online, false) as is_online, s.auto_update, " +
                                     WindowsOfServerJson("h.server_id") +
                                     " as windows from held_updates h join servers s on s.machine_id = h.server_id "
                                     "order by h.held_at, h.server_id";

}  // namespace

asio::awaitable<util::Status> HoldUpdate(pg::Queryable& db, const std::string& machine_id) {
  co_return StatusOf(co_await db.Query(kHoldUpdate, machine_id));
}

asio::awaitable<util::Status> ReleaseHeldUpdate(pg::Queryable& db, const std::string& machine_id) {
  co_return StatusOf(co_await db.Query(kReleaseHeldUpdate, machine_id));
}

asio::awaitable<util::Result<bool>> TakeHeldUpdate(pg::Queryable& db, const std::string& machine_id) {
  auto taken = co_await db.Query(kTakeHeldUpdate, machine_id);
  if (!taken) co_return taken.error();
  co_return taken->RowCount() == 1;
}

asio::awaitable<util::Result<std::vector<HeldUpdate>>> ListHeldUpdates(pg::Queryable& db) {
  auto result = co_await db.Query(kListHeldUpdates);
  if (!result) co_return result.error();
  std::vector<HeldUpdate> held;
  held.reserve(result->RowCount());
  for (pg::Row row : *result) {
    HeldUpdate& update = held.emplace_back();
    update.machine_id = std::string(row.Text("server_id"));
    auto online = row.Get<bool>("is_online");
    if (!online) co_return online.error();
    update.is_online = *online;
    auto automatic = row.Get<bool>("auto_update");
    if (!automatic) co_return automatic.error();
    update.auto_update = *automatic;
    if (util::Status read = ReadJsonColumn(row, "windows", update.windows); !read) co_return read.error();
  }
  co_return held;
}

}  // namespace orlane::database
