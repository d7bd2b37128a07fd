#pragma once
// What an enrolment may carry. Its fields end up where a stray character does harm: the machine
// id in every route and log record of the server, the token in the line written to the agent,
// the host in what the resolver and the connection are given.

#include <cstddef>

#include "api/quillet/enroll.h"
#include "util/result.h"

namespace orlane::api::quillet {

inline constexpr std::size_t kMaxMachineIdLength = 255;
inline constexpr std::size_t kMinTokenLength = 16;
inline constexpr std::size_t kMaxTokenLength = 256;
inline constexpr std::size_t kMaxHostLength = 253;  // the longest DNS name
inline constexpr std::size_t kMaxHosterLength = 255;

// Success, or the first rule the enrolment breaks, as the text of its 400 answer:
//  - machineId: 1 to 255 letters, digits, '.', '_', '~' and '-' (what a path segment holds
//    as it is), and neither "." nor ".."; real machine ids are 32 hex digits;
//  - communicationToken: 16 to 256 letters, digits, '.', '_', '~', '+', '/', '=' and '-' (the
//    base64 and URL-safe alphabets);
//  - quilletHost: 1 to 253 letters, digits, '.', '_', '-', ':' and '%' (a host name, or an IPv4
//    or IPv6 address with an optional zone);
//  - hoster: at most 255 bytes, no control character (C0, DEL or C1).
util::Status CheckEnrollment(const enrollment& e);

}  // namespace orlane::api::quillet
