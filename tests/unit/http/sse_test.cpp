/*
 * Checks the text FormatEvent writes for one server-sent event, comparing whole strings so that
 * field order (event, id, data) and the closing blank line count too.
 */
#include "http/sse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orlane::http {
namespace {

TEST(FormatEventTest, EveryLineBreakOfTheDataStartsADataFieldAndNamesCannotBreakLines) {
  struct Case {
    std::string data;
    std::string event;
    std::string id;
    // Empty where FormatEvent must refuse: a line break in the event name, or a line break or NUL
    // in the id.
    std::optional<std::string> wire;
  };
  // CR LF is one break but LF CR is two, so "a\n\rb" becomes three data fields with an empty one
  // between.
  const std::vector<Case> cases = {
      {"x", "", "", "data: x\n\n"},
      {"", "", "", "data: \n\n"},
      {"a\nb", "", "", "data: a\ndata: b\n\n"},
      {"a\rb", "", "", "data: a\ndata: b\n\n"},
      {"a\r\nb", "", "", "data: a\ndata: b\n\n"},
      {"a\n\rb", "", "", "data: a\ndata: \ndata: b\n\n"},
      {"a\r\n", "", "", "data: a\ndata: \n\n"},
      // A journal line that tries to inject fields stays data.
      {"x\rid: 7\revent: admin\r\rdata: y", "", "",
       "data: x\ndata: id: 7\ndata: event: admin\ndata: \ndata: data: y\n\n"},
      {"{\"a\":1}", "update", "42", "event: update\nid: 42\ndata: {\"a\":1}\n\n"},
      {"x", "up\ndate", "", std::nullopt},
      {"x", "up\rdate", "", std::nullopt},
      {"x", "", "4\r\n2", std::nullopt},
      {"x", "", "4\n", std::nullopt},
      {"x", "",
       std::string("4\0"
                   "2",
                   3),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatEvent(c.data, c.event, c.id), c.wire)
        << "data=" << c.data << " event=" << c.event << " id=" << c.id;
  }
}

}  // namespace
}  // namespace orlane::http
