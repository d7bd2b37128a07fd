#include "database/pg/listener.h"

namespace orlane::database::pg {

asio::awaitable<util::Result<Notification>> Listener::Wait() { return connection_->WaitForNotification(); }

}  // namespace orlane::database::pg
