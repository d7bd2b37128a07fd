/*
 * Tests CheckEnrollment by changing one field of a valid enrollment at a time, so that each
 * verdict can be traced to that field. One test collects values at the edge of what is allowed and
 * expects success; the other pairs each bad value with the exact error message. The length limits
 * come from the header's constants, while the expected messages spell the numbers out, so changing
 * a limit means changing both.
 */
#include "api/quillet/enrollment_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlane::api::quillet {
namespace {

// The baseline has to pass by itself: a field that became invalid here would fail the accepted
// cases and could hide the error that a refused case expects.
enrollment Valid() {
  enrollment e;
  e.MachineId = "0f3c1e2d4b5a69788796a5b4c3d2e1f0";
  e.Hoster = "Hetzner Online GmbH";
  e.CommunicationToken = "c2VjcmV0LXRva2VuLW9mLWFnZW50";
  e.QuilletHost = "203.0.113.10";
  e.QuilletPort = 19120;
  return e;
}

TEST(EnrollmentCheckTest, AcceptsWhatRealAgentsSend) {
  std::vector<enrollment> accepted;
  accepted.push_back(Valid());
  // Each call starts from a fresh Valid(), so changes do not add up from one entry to the next.
  auto add = [&accepted](auto change) {
    enrollment e = Valid();
    change(e);
    accepted.push_back(e);
  };
  add([](enrollment& e) { e.MachineId = "web-01.fra_2~x"; });
  // Only the exact names "." and ".." are refused; three dots are an ordinary id.
  add([](enrollment& e) { e.MachineId = "..."; });
  // Exactly the maximum length; the refused cases use one character more.
  add([](enrollment& e) { e.MachineId = std::string(kMaxMachineIdLength, 'a'); });
  // 16 characters, the shortest token allowed; the refused "short token" has 15.
  add([](enrollment& e) { e.CommunicationToken = "abcdefghij012345"; });
  // Holds each punctuation character of the token alphabet at least once.
  add([](enrollment& e) { e.CommunicationToken = "a+b/c=d-e_f.g~h0123456789=="; });
  add([](enrollment& e) { e.CommunicationToken = std::string(kMaxTokenLength, 'Z'); });
  add([](enrollment& e) { e.QuilletHost = "agent-7.internal.example"; });
  add([](enrollment& e) { e.QuilletHost = "2001:db8::10"; });
  // An IPv6 zone is the reason a host may hold '%', which a machine id may not.
  add([](enrollment& e) { e.QuilletHost = "fe80::1%eth0"; });
  // Unlike the machine id, token and host, the hoster may be empty.
  add([](enrollment& e) { e.Hoster = ""; });
  // Control characters must be looked for by code point, not by byte: 日 is e6 97 a5 in UTF-8, and
  // its 97 alone would look like a C1 control.
  add([](enrollment& e) { e.Hoster = "hé 日本 😀"; });
  for (const enrollment& e : accepted) {
    util::Status checked = CheckEnrollment(e);
    // gtest evaluates the streamed values only when the expectation fails, so error() is asked
    // only of a status that holds one.
    EXPECT_TRUE(checked) << e.MachineId << " " << e.CommunicationToken << " " << e.QuilletHost << " " << e.Hoster
                         << ": " << checked.error().Message();
  }
}

TEST(EnrollmentCheckTest, RefusesFieldsThatReachRoutesLinesOrTheResolverUnsafely) {
  // The three alphabets differ on purpose of the field: '~' is refused in hosts, ':' and '%' are
  // allowed only in hosts, and '+', '/' and '=' only in tokens.
  const std::string machine_id_alphabet = "machineId may only hold letters, digits, '.', '_', '~' and '-'";
  const std::string token_alphabet =
      "communicationToken may only hold letters, digits, '.', '_', '~', '+', '/', '=' and '-'";
  const std::string host_alphabet = "quilletHost may only hold letters, digits, '.', '_', '-', ':' and '%'";
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(enrollment&);
    std::string error;
  };
  // The values with a forbidden character keep within the length limits, so only the alphabet can
  // refuse them: the token with line breaks has 20 characters, the one with a blank 17. The
  // overlong values consist of allowed characters for the same reason. An empty field has a
  // message of its own instead of the length message. The bytes c2 85 are U+0085, a control
  // character that takes two bytes in UTF-8.
  const std::vector<Case> cases = {
      {"empty machine id", [](enrollment& e) { e.MachineId = ""; }, "machineId must not be empty"},
      {"slash", [](enrollment& e) { e.MachineId = "a/b"; }, machine_id_alphabet},
      {"dot segments", [](enrollment& e) { e.MachineId = "a/../b"; }, machine_id_alphabet},
      {"backslash", [](enrollment& e) { e.MachineId = "a\\b"; }, machine_id_alphabet},
      {"percent", [](enrollment& e) { e.MachineId = "a%2fb"; }, machine_id_alphabet},
      {"question mark", [](enrollment& e) { e.MachineId = "a?b"; }, machine_id_alphabet},
      {"hash", [](enrollment& e) { e.MachineId = "a#b"; }, machine_id_alphabet},
      {"blank", [](enrollment& e) { e.MachineId = "a b"; }, machine_id_alphabet},
      {"trailing blank", [](enrollment& e) { e.MachineId = "ab "; }, machine_id_alphabet},
      {"line feed", [](enrollment& e) { e.MachineId = "a\nb"; }, machine_id_alphabet},
      {"non-ASCII", [](enrollment& e) { e.MachineId = "é"; }, machine_id_alphabet},
      {"dot", [](enrollment& e) { e.MachineId = "."; }, "machineId must not be \".\" or \"..\""},
      {"dot dot", [](enrollment& e) { e.MachineId = ".."; }, "machineId must not be \".\" or \"..\""},
      {"long machine id", [](enrollment& e) { e.MachineId = std::string(kMaxMachineIdLength + 1, 'a'); },
       "machineId must be 1 to 255 characters long"},
      {"empty token", [](enrollment& e) { e.CommunicationToken = ""; }, "communicationToken must not be empty"},
      {"lines in the token", [](enrollment& e) { e.CommunicationToken = "x\r\nSET pwned 1\r\nQUIT"; }, token_alphabet},
      {"blank in the token", [](enrollment& e) { e.CommunicationToken = "abcdefgh ijklmnop"; }, token_alphabet},
      {"short token", [](enrollment& e) { e.CommunicationToken = "abcdefghij01234"; },
       "communicationToken must be 16 to 256 characters long"},
      {"long token", [](enrollment& e) { e.CommunicationToken = std::string(kMaxTokenLength + 1, 'a'); },
       "communicationToken must be 16 to 256 characters long"},
      {"empty host", [](enrollment& e) { e.QuilletHost = ""; }, "quilletHost must not be empty"},
      {"blank in the host", [](enrollment& e) { e.QuilletHost = "agent .example"; }, host_alphabet},
      {"line in the host", [](enrollment& e) { e.QuilletHost = "127.0.0.1\r\n"; }, host_alphabet},
      {"bracketed host", [](enrollment& e) { e.QuilletHost = "[::1]"; }, host_alphabet},
      {"long host", [](enrollment& e) { e.QuilletHost = std::string(kMaxHostLength + 1, 'a'); },
       "quilletHost must be 1 to 253 characters long"},
      {"line feed in the hoster", [](enrollment& e) { e.Hoster = "a\nb"; }, "hoster must not hold control characters"},
      {"DEL in the hoster", [](enrollment& e) { e.Hoster = "a\x7f"; }, "hoster must not hold control characters"},
      {"C1 control in the hoster", [](enrollment& e) { e.Hoster = "a\xc2\x85"; },
       "hoster must not hold control characters"},
      {"long hoster", [](enrollment& e) { e.Hoster = std::string(kMaxHosterLength + 1, 'a'); },
       "hoster must be at most 255 bytes long"},
  };
  for (const Case& c : cases) {
    enrollment e = Valid();
    c.change(e);
    util::Status checked = CheckEnrollment(e);
    // Ends the test at a wrongly accepted value, because the next line needs a status that holds
    // an error.
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace orlane::api::quillet
