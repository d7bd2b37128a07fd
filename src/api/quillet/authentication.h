#pragma once
// The two ways an agent proves itself: the shared registration key when it enrols, and the
// communication token of its own machine afterwards. Both compare the whole "Authorization"
// header with "Bearer " + the secret, exactly and in constant time, and refuse with 401 and an
// empty body.

#include <memory>

#include "http/router.h"

namespace orlane::database::pg {
class Pool;
}

namespace orlane::api::quillet {

// The request key under which the token check leaves the authenticated server record.
inline constexpr const char* serverKey = "server";

// Accepts "Bearer " + REGISTRATION_KEY (read on every request). An unset or empty key
// accepts nothing.
http::Step authenticationWithRegistrationKey();

// Loads the server named by the path variable "machineId" and accepts "Bearer " + its
// communication token; attaches the server record under serverKey. A missing server, a failed
// lookup or a server without a token is refused like a wrong token.
http::Step authenticationWithCommunicationToken(std::shared_ptr<database::pg::Pool> pool);

}  // namespace orlane::api::quillet
