// Structured logging: levels, module-path targets, spans passed explicitly (coroutines move
// between threads, so there is no thread-local "current span"), a filter from DROPNOTE_LOG, lines
// on standard output under one lock shared with every direct print.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace dropnote::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::optional<Level> parse_level(std::string_view text);

// Comma-separated directives, each `target=level` or a bare `level` (the default). The most
// specific target prefix wins. A directive that does not parse makes the whole filter "info".
class Filter {
 public:
  static Filter parse(std::string_view spec);
  static Filter info() { return parse("info"); }
  bool enabled(Level level, std::string_view target) const;

 private:
  Level default_ = Level::Info;
  std::vector<std::pair<std::string, Level>> directives_;  // longest target first
};

struct SpanData {
  Level level;
  std::string target;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;  // values already in printed form
  std::shared_ptr<const SpanData> parent;
};
using Span = std::shared_ptr<const SpanData>;

Span make_span(Level level, std::string_view target, std::string_view name, const Span& parent,
               std::vector<std::pair<std::string, std::string>> fields = {});

// Installs the process-wide filter and colour choice.
void init(Filter filter, bool color);
// Reads DROPNOTE_LOG and NO_COLOR.
void init_from_env();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, const Span& span, std::string_view message);

// Every line written to standard output, logged or printed, takes this lock.
std::mutex& stdout_lock();
void print_stdout_line(std::string_view line);

// Captures log lines instead of writing them (tests); returns the previous capture state.
void set_capture(std::vector<std::string>* sink);

// A log target together with the span its events belong to.
class Logger {
 public:
  Logger(std::string_view target, Span span = nullptr) : target_(target), span_(std::move(span)) {}

  template <class... A> void log(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (enabled(level, target_)) emit(level, target_, span_, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A> void trace(fmt::format_string<A...> f, A&&... a) const { log(Level::Trace, f, std::forward<A>(a)...); }
  template <class... A> void debug(fmt::format_string<A...> f, A&&... a) const { log(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A> void info(fmt::format_string<A...> f, A&&... a) const { log(Level::Info, f, std::forward<A>(a)...); }
  template <class... A> void warn(fmt::format_string<A...> f, A&&... a) const { log(Level::Warn, f, std::forward<A>(a)...); }
  template <class... A> void error(fmt::format_string<A...> f, A&&... a) const { log(Level::Error, f, std::forward<A>(a)...); }

  // A child span of this logger's span, under this logger's target.
  Span child_span(Level level, std::string_view name,
                  std::vector<std::pair<std::string, std::string>> fields = {}) const {
    return make_span(level, target_, name, span_, std::move(fields));
  }
  Logger with_span(Span span) const { return Logger(target_, std::move(span)); }
  Logger with_target(std::string_view target) const { return Logger(target, span_); }
  const Span& span() const { return span_; }
  const std::string& target() const { return target_; }

 private:
  std::string target_;
  Span span_;
};

}  // namespace dropnote::log
