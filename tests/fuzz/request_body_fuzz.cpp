// The JSON decoding of every request body the API takes: the first byte picks the body type, the
// rest is the body, decoded the way the route's handler decodes it.
//
// Besides not crashing: the error answer of a body that does not decode is itself valid JSON,
// and a decoded record that has a JSON form reads back from that form unchanged (writing it
// again gives the same text).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app/authentication.h"
#include "api/common/context.h"
#include "api/quillet/enroll.h"
#include "api/relay/config.h"
#include "api/ui/firewall.h"
#include "api/ui/packages.h"
#include "api/ui/relay.h"
#include "api/ui/server.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "util/json.h"

namespace {

using namespace orlane;
using util::WriteJson;

template <class T>
concept HasJsonForm = requires(util::JsonWriter& w, const T& value) { WriteJson(w, value); };

template <class T>
void ExpectStableJson(const T& value) {
  if constexpr (HasJsonForm<T>) {
    const std::string written = util::ToJson(value);
    util::Result<T> again = util::ParseJson<T>(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(util::ToJson(*again) == written);
  }
}

template <class T>
std::optional<T> Decode(std::string_view body) {
  util::Result<T> decoded = util::ParseJson<T>(body);
  if (!decoded) {
    const api::common::ErrorResponse answer{"Failed to decode request body", decoded.error()};
    FUZZ_CHECK(util::ParseJsonText(util::ToJson(answer)).ok());
    return std::nullopt;
  }
  ExpectStableJson(*decoded);
  return std::move(*decoded);
}

template <class Rule>
void DecodeChangeRequest(std::string_view body) {
  if (auto change = Decode<api::ui::ChangeRequest<Rule>>(body)) {
    ExpectStableJson(change->addRules);
    ExpectStableJson(change->removeRules);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t type = input.Byte();
  const std::string_view body = input.Rest();
  switch (type % 10) {
    case 0: Decode<api::ui::ServerUpdate>(body); break;
    case 1: Decode<std::string>(body); break;  // the command of POST .../execute
    case 2: DecodeChangeRequest<database::FirewallRule>(body); break;
    case 3: DecodeChangeRequest<database::GlobalFirewallRule>(body); break;
    case 4: Decode<api::ui::relayClient>(body); break;
    case 5: Decode<api::ui::transaction>(body); break;
    case 6: Decode<api::app::activate>(body); break;
    case 7: Decode<std::vector<std::string>>(body); break;  // package names of the app's routes
    case 8: Decode<api::relay::config>(body); break;
    case 9: Decode<api::quillet::enrollment>(body); break;
  }
  return 0;
}
