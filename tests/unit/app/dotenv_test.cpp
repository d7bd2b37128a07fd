/*
 * Tests the .env support in two layers: ParseDotEnv on strings, with tables of accepted and
 * refused texts, and LoadDotEnv on a real file together with the process environment. The parser
 * reports errors through its result, whereas the loader is judged only by which variables exist
 * afterwards. The file tests run in a fresh temporary directory and name their variables ORLANE_T_
 * to keep clear of real ones.
 */
#include "app/dotenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/scoped_env.h"

namespace orlane::app {
namespace {

struct Case {
  const char* name;
  std::string text;
  // Compared as a whole, so the order of entries and repeated keys count.
  DotEnvEntries expected;
};

TEST(DotEnv, ParsesTheDialect) {
  // A '#' starts a comment only after a blank, so "1 # trailing" gives "1" but "x#not-a-comment"
  // stays whole. Inside double quotes \n and \r become control characters, while other escapes
  // just lose the backslash: \t gives a plain "t". Expansion sees earlier entries only, and the
  // latest of them: after A=1 and A=2, $A is "2", while LATER=$NEXT is empty because NEXT follows
  // it.
  const std::vector<Case> cases = {
      {"plain", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
      {"colon and spaces", "  KEY :  value  \n", {{"KEY", "value"}}},
      {"export prefix", "export TOKEN=abc\nexport\tX=y", {{"TOKEN", "abc"}, {"X", "y"}}},
      {"comments and blanks",
       "# head\n\n   # indented\nA=1 # trailing\nB=x#not-a-comment\nC=#kept",
       {{"A", "1"}, {"B", "x#not-a-comment"}, {"C", "#kept"}}},
      {"CR LF", "A=1\r\nB=\"two\"\r\nC='3'\r\n", {{"A", "1"}, {"B", "two"}, {"C", "3"}}},
      {"key characters", "my.key_2=v", {{"my.key_2", "v"}}},
      {"empty values", "A=\nB=\"\"\nC=''", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"single quotes are literal",
       R"(A=x
B='$A \n \$A # not a comment')",
       {{"A", "x"}, {"B", R"($A \n \$A # not a comment)"}}},
      {"double quote escapes", R"(A="line\nnext\rcr \"q\" \\ \t # kept")", {{"A", "line\nnext\rcr \"q\" \\ t # kept"}}},
      {"quoted value spans lines", "A=\"one\ntwo\"\nB=3", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"expansion from earlier entries",
       R"(HOST=db
PORT=5432
URL=postgres://${HOST}:$PORT/x
Q="$HOST-${PORT}"
LATER=$NEXT
NEXT=n)",
       {{"HOST", "db"},
        {"PORT", "5432"},
        {"URL", "postgres://db:5432/x"},
        {"Q", "db-5432"},
        {"LATER", ""},
        {"NEXT", "n"}}},
      {"escaped dollar",
       R"(A=x
B=\$A
C="\$A and ${A}")",
       {{"A", "x"}, {"B", "$A"}, {"C", "$A and x"}}},
      {"lower-case names and lone dollars are not expanded",
       "a=x\nB=$a ${ $ cost$",
       {{"a", "x"}, {"B", "$a ${ $ cost$"}}},
      {"repeated key keeps both in order", "A=1\nA=2\nB=$A", {{"A", "1"}, {"A", "2"}, {"B", "2"}}},
  };
  for (const Case& c : cases) {
    util::Result<DotEnvEntries> parsed = ParseDotEnv(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

// One bad line refuses the whole text, even after a good one such as GOOD=1. In the last case the
// backslash makes the final quote part of the value, so the quotes never close.
TEST(DotEnv, RejectsInvalidFiles) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"bad key character", "GOOD=1\nBAD-KEY=2"},
      {"space inside key", "A B=1"},
      {"no separator", "A=1\nJUSTTEXT"},
      {"empty key", "=value"},
      {"unterminated double quote", "A=\"open\nB=2"},
      {"unterminated single quote", "A='open"},
      {"escaped closing quote", R"(A="open\")"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(ParseDotEnv(text)) << name;
  }
}

class DotEnvFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/orlane-dotenv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    path_ = std::filesystem::path(dir) / ".env";
  }
  void TearDown() override { std::filesystem::remove_all(path_.parent_path()); }
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // LoadDotEnv reads it.
  void Write(const std::string& text) { std::ofstream(path_) << text; }

  std::filesystem::path path_;
};

TEST_F(DotEnvFile, FillsOnlyWhatTheEnvironmentLacks) {
  // An empty variable counts as set and keeps its value. ORLANE_T_TWICE starts out absent and must
  // end as "2": its first line, once applied, must not block the second.
  test::ScopedEnv env{{"ORLANE_T_SET", "from-env"},
                      {"ORLANE_T_EMPTY", ""},
                      {"ORLANE_T_NEW", std::nullopt},
                      {"ORLANE_T_TWICE", std::nullopt}};
  Write("ORLANE_T_SET=from-file\nORLANE_T_EMPTY=from-file\nORLANE_T_NEW=new\nORLANE_T_TWICE=1\nORLANE_T_TWICE=2\n");
  LoadDotEnv(path_);
  EXPECT_STREQ(std::getenv("ORLANE_T_SET"), "from-env");
  EXPECT_STREQ(std::getenv("ORLANE_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("ORLANE_T_NEW"), "new");
  EXPECT_STREQ(std::getenv("ORLANE_T_TWICE"), "2");
}

TEST_F(DotEnvFile, InvalidOrMissingFileAppliesNothing) {
  test::ScopedEnv env{{"ORLANE_T_FIRST", std::nullopt}};
  // The good line comes first, so this fails if entries are applied before the whole file has been
  // parsed.
  Write("ORLANE_T_FIRST=1\nnot valid\n");
  LoadDotEnv(path_);
  EXPECT_EQ(std::getenv("ORLANE_T_FIRST"), nullptr);
  LoadDotEnv(path_.parent_path() / "missing.env");
  EXPECT_EQ(std::getenv("ORLANE_T_FIRST"), nullptr);
}

}  // namespace
}  // namespace orlane::app
