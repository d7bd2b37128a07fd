/*
 * Checks an enrolment's text fields one after the other and returns at the first broken rule, so
 * the order of the tests decides which message the agent gets. Within a field the empty and length
 * tests come before the scan of its characters. The helpers work on bytes and know nothing of the
 * fields.
 */
#include "api/quillet/enrollment_check.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace orlane::api::quillet {

namespace {

// Compares plain ASCII ranges, so the result does not depend on the locale and no byte of a
// multi-byte UTF-8 character passes.
bool IsAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True when every character is a letter, a digit or one of extra.
bool OnlyAlphanumericAnd(std::string_view text, std::string_view extra) {
  // True for an empty text as well, which is why callers refuse empty values beforehand.
  return std::all_of(text.begin(), text.end(),
                     [extra](char c) { return IsAlphanumeric(c) || extra.find(c) != std::string_view::npos; });
}

// C0 controls and DEL as bytes, C1 controls as their UTF-8 form (0xC2 0x80 to 0xC2 0x9F).
bool HoldsControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast a signed char from 0x80 up would be negative and count as a C0 control,
    // refusing a name such as "Zürich".
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // A byte from 0x80 to 0x9F counts only after 0xC2: 0xC2 0x85 is a control, while 0xC3 0x85 is
    // the letter "Å". The bound keeps the look-ahead inside the text.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string Between(std::size_t min, std::size_t max) {
  return std::to_string(min) + " to " + std::to_string(max) + " characters long";
}

}  // namespace

util::Status CheckEnrollment(const enrollment& e) {
  if (e.MachineId.empty()) return util::Error("machineId must not be empty");
  if (e.MachineId.size() > kMaxMachineIdLength)
    return util::Error("machineId must be " + Between(1, kMaxMachineIdLength));
  if (!OnlyAlphanumericAnd(e.MachineId, "._~-")) {
    return util::Error("machineId may only hold letters, digits, '.', '_', '~' and '-'");
  }
  // Both consist of allowed characters and pass the test above, so they need a rule of their own.
  if (e.MachineId == "." || e.MachineId == "..") return util::Error("machineId must not be \".\" or \"..\"");

  if (e.CommunicationToken.empty()) return util::Error("communicationToken must not be empty");
  if (e.CommunicationToken.size() < kMinTokenLength || e.CommunicationToken.size() > kMaxTokenLength) {
    return util::Error("communicationToken must be " + Between(kMinTokenLength, kMaxTokenLength));
  }
  if (!OnlyAlphanumericAnd(e.CommunicationToken, "._~+/=-")) {
    return util::Error("communicationToken may only hold letters, digits, '.', '_', '~', '+', '/', '=' and '-'");
  }

  if (e.QuilletHost.empty()) return util::Error("quilletHost must not be empty");
  if (e.QuilletHost.size() > kMaxHostLength) return util::Error("quilletHost must be " + Between(1, kMaxHostLength));
  if (!OnlyAlphanumericAnd(e.QuilletHost, "._-:%")) {
    return util::Error("quilletHost may only hold letters, digits, '.', '_', '-', ':' and '%'");
  }

  // The hoster may be empty and may hold any script, so the limit is stated in bytes: 255 bytes
  // are only 127 two-byte characters.
  if (e.Hoster.size() > kMaxHosterLength) {
    return util::Error("hoster must be at most " + std::to_string(kMaxHosterLength) + " bytes long");
  }
  if (HoldsControlCharacter(e.Hoster)) return util::Error("hoster must not hold control characters");
  return util::Status();
}

}  // namespace orlane::api::quillet
