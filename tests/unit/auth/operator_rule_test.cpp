/*
 * Tests the rule that decides from a JSON answer whether a user is an operator, first with a rule
 * built by hand, then with rules read from the OIDC_OPERATOR_ variables. A rule consists of a
 * claim name or path and a list of values, one of which must be present.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "auth/oidc.h"
#include "support/scoped_env.h"

namespace orlane::auth {
namespace {

TEST(OperatorRule, GrantsWhenTheClaimHoldsOneOfTheValues) {
  struct Case {
    const char* claim;
    const char* answer;
    // Only a string equal to a value, or an array holding such a string, grants; numbers, objects
    // and null never match. Dots lead into nested objects, so "realm_access.roles" needs the
    // object realm_access around roles, yet a claim whose own name holds dots, like the URL, is
    // found too.
    bool granted;
  } cases[] = {
      {"groups", R"({"groups":["staff","ops"]})", true},
      {"groups", R"({"groups":"ops"})", true},
      {"groups", R"({"groups":["staff"]})", false},
      {"groups", R"({"groups":"ops staff"})", false},  // one string is one value
      {"groups", R"({"groups":[1,{"ops":true},null]})", false},
      {"groups", R"({"groups":{"ops":true}})", false},
      {"groups", R"({"Groups":["ops"]})", false},  // claim names are exact
      {"groups", R"({})", false},
      {"realm_access.roles", R"({"realm_access":{"roles":["admin","ops"]}})", true},
      {"realm_access.roles", R"({"realm_access":["ops"]})", false},
      {"realm_access.roles", R"({"realm_access":{"roles":{"ops":1}}})", false},
      {"realm_access.roles", R"({"roles":["ops"]})", false},
      {"https://example.com/roles", R"({"https://example.com/roles":["admin"]})", true},  // a name with dots
      {"a.b.c", R"({"a":{"b":{"c":"ops"}}})", true},
  };
  for (const Case& c : cases) {
    OperatorRule rule{.claim = c.claim, .values = {"ops", "admin"}};
    EXPECT_EQ(rule.Grants(boost::json::parse(c.answer)), c.granted) << c.claim << " in " << c.answer;
  }
}

TEST(OperatorRule, ComesFromTheSettingsOrIsRefusedWithTheirName) {
  struct Case {
    const char* claim;
    const char* values;
    const char* error;  // "" when accepted
    // The values after splitting at commas: " ops , admin,, " is trimmed and loses its empty
    // parts, leaving "ops" and "admin". Empty means that no rule is expected.
    std::vector<std::string> parsed;
  } cases[] = {
      {"", "", "", {}},
      {"groups", "ops", "", {"ops"}},
      {" realm_access.roles ", " ops , admin,, ", "", {"ops", "admin"}},
      {"groups", "", "OIDC_OPERATOR_VALUES names no value", {}},
      {"groups", " , ", "OIDC_OPERATOR_VALUES names no value", {}},
      {"", "ops", "OIDC_OPERATOR_CLAIM is not set", {}},
      {"realm_access..roles", "ops", "invalid OIDC_OPERATOR_CLAIM: realm_access..roles", {}},
      {".roles", "ops", "invalid OIDC_OPERATOR_CLAIM: .roles", {}},
      {"gro\x01ups", "ops", "invalid OIDC_OPERATOR_CLAIM: gro\x01ups", {}},
  };
  for (const Case& c : cases) {
    // Both variables are given in each case, as empty strings where unused. Both empty is valid
    // and means no rule; only one of them filled is an error.
    test::ScopedEnv env{{"OIDC_OPERATOR_CLAIM", c.claim}, {"OIDC_OPERATOR_VALUES", c.values}};
    auto settings = OidcSettings::FromEnvironment();
    // The refused cases end here, since there are no settings to look at.
    if (*c.error != '\0') {
      ASSERT_FALSE(settings) << c.claim;
      EXPECT_EQ(settings.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(settings) << settings.error().Message();
    if (c.parsed.empty()) {
      EXPECT_FALSE(settings->operator_rule) << "no rule: everyone is an operator";
    } else {
      ASSERT_TRUE(settings->operator_rule);
      EXPECT_EQ(settings->operator_rule->values, c.parsed);
    }
  }
}

}  // namespace
}  // namespace orlane::auth
