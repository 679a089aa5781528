/*
 * Checks which records a filter lets through and what a written log line contains. The filter test
 * is a table of specs, each asked about one level and target. The line test works on the logger's
 * global state: it installs a filter and a capture vector, logs through nested spans, and removes
 * the capture before it looks at the result.
 */
#include <gtest/gtest.h>

#include "library/logging/log.hpp"

namespace dropnote::log {
namespace {

// The most specific directive decides: with dropnote_be=warn and core::brain=trace, brain gets
// Trace while api_server is refused Info. Level names may be in capitals.
TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"", Level::Info, "dropnote_be", true},
      {"", Level::Debug, "dropnote_be", false},
      {"debug", Level::Debug, "dropnote_be::core", true},
      {"warn", Level::Info, "dropnote_be", false},
      {"dropnote_be::library::sqlite=trace", Level::Trace, "dropnote_be::library::sqlite::actor", true},
      {"dropnote_be::library::sqlite=trace", Level::Debug, "dropnote_be::core::brain", false},
      {"error,dropnote_be::core=debug", Level::Debug, "dropnote_be::core::brain", true},
      {"error,dropnote_be::core=debug", Level::Info, "dropnote_be::library", false},
      {"dropnote_be=warn,dropnote_be::core::brain=trace", Level::Trace, "dropnote_be::core::brain", true},
      {"dropnote_be=warn,dropnote_be::core::brain=trace", Level::Info, "dropnote_be::core::api_server", false},
      {"DEBUG", Level::Debug, "x", true},
      {"off", Level::Error, "dropnote_be", false},
      {"dropnote_be::core", Level::Trace, "dropnote_be::core::brain", true},  // a bare target enables everything in it
      // A directive that does not parse makes the whole filter "info".
      {"debug,dropnote_be=loud", Level::Debug, "dropnote_be", false},
      {"debug,dropnote_be=loud", Level::Info, "dropnote_be", true},
      {"=debug", Level::Debug, "dropnote_be", false},
      {"what?", Level::Info, "dropnote_be", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.enabled)
        << "spec '" << c.spec << "' target " << c.target << " level " << static_cast<int>(c.level);
  }
}

TEST(LogLine, ShowsEnabledSpansWithFieldsAndNoColourWhenAsked) {
  std::vector<std::string> lines;
  init(Filter::parse("info"), false);
  set_capture(&lines);
  const auto root = make_span(Level::Info, "dropnote_be", "root", nullptr);
  // A Trace span is disabled under the info filter, yet it stands between root and action. The
  // line has to skip it and still reach root.
  const auto hidden = make_span(Level::Trace, "dropnote_be::core::brain", "Waiting for action", root);
  const auto action = make_span(Level::Info, "dropnote_be::core::brain", "handle_action", hidden, {{"action", "Ready"}});
  Logger("dropnote_be::core::brain", action).info("hello {}", 42);
  Logger("dropnote_be::core::brain", action).debug("not shown");
  // The vector is local, so the capture is taken off before the checks: a failing ASSERT returns
  // at once and would leave the logger with a dangling pointer.
  set_capture(nullptr);
  init(Filter::info(), true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO root:handle_action{action=Ready}: dropnote_be::core::brain: hello 42"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  EXPECT_EQ(lines[0].find("Waiting for action"), std::string::npos);
}

}  // namespace
}  // namespace dropnote::log
