/*
 * Decides which log events pass a filter and writes them as single lines to standard output or to
 * a capture vector. Settings come from init, directly or through init_from_env, and live in one
 * process-wide Config that enabled and append_spans read. That Config has no lock, so install the
 * settings before other threads log. Output and the capture pointer are guarded by stdout_lock(),
 * which emit and print_stdout_line both take, so their lines do not interleave.
 */
#include "library/logging/log.hpp"

#include "library/text/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace dropnote::log {
namespace {

struct Config {
  Filter filter = Filter::info();
  bool color = true;
};

Config& config() {
  static Config c;
  return c;
}

// Borrowed, not owned, and guarded by stdout_lock(). The vector must stay alive until set_capture
// replaces it or is given null.
std::vector<std::string>* capture_sink = nullptr;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

// Names are padded to five characters so that the text after them lines up.
const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// UTC time with microseconds. The fraction is what remains after cutting to whole seconds, padded
// to six digits, so 42 microseconds prints as .000042Z.
std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Recurses into the parent before writing, so the outermost span comes first, as in
// `outer{id=1}:inner:`. A span that the filter rejects is left out, but its ancestors have already
// had their turn and may still appear.
void append_spans(std::string& out, const Span& span, bool color) {
  if (!span) return;
  append_spans(out, span->parent, color);
  if (!config().filter.enabled(span->level, span->target)) return;
  if (color) out += "\x1b[1m";
  out += span->name;
  if (color) out += "\x1b[0m";
  if (!span->fields.empty()) {
    out += '{';
    for (std::size_t i = 0; i < span->fields.size(); ++i) {
      if (i) out += ' ';
      out += span->fields[i].first;
      out += '=';
      out += span->fields[i].second;
    }
    out += '}';
  }
  out += ':';
}

}  // namespace

// Ignores case for ASCII letters only, independent of the locale. Spaces are not trimmed here, so
// callers do that first.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// Splits at commas and skips empty parts, so an empty spec or a trailing comma is harmless and
// leaves the Info default. A part without `=` is tried as a level first and as a target second.
// When several bare levels are given, the last one becomes the default.
Filter Filter::parse(std::string_view spec) {
  Filter f;
  bool ok = true;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t end = spec.find(',', start);
    if (end == std::string_view::npos) end = spec.size();
    const auto part = trim(spec.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        f.default_ = *level;
      } else if (valid_target(part)) {
        f.directives_.emplace_back(std::string(part), Level::Trace);  // a bare target enables all of it
      } else {
        ok = false;
      }
      continue;
    }
    const auto target = trim(part.substr(0, eq));
    const auto level = parse_level(trim(part.substr(eq + 1)));
    if (!level || !valid_target(target)) {
      ok = false;
      continue;
    }
    f.directives_.emplace_back(std::string(target), *level);
  }
  // One bad directive discards the good ones too, leaving the plain Info default.
  if (!ok) return Filter{};
  // Longest first is the order enabled() relies on. The sort is stable, so of two directives for
  // the same target the one written first wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

// The first matching prefix decides. With `info,net=warn,net::dial=debug`, target net::dial::tcp
// passes from Debug up, net::listen from Warn up and an unrelated target from Info up. A limit of
// Off lets nothing through, because an event at level Off is refused at the start.
bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  for (const auto& [prefix, max] : directives_) {
    if (target.starts_with(prefix)) return level >= max;
  }
  return level >= default_;
}

// Copies the target and name, so the span does not depend on the caller's text. Holding the parent
// pointer keeps the whole chain of ancestors alive.
Span make_span(Level level, std::string_view target, std::string_view name, const Span& parent,
               std::vector<std::pair<std::string, std::string>> fields) {
  return std::make_shared<const SpanData>(
      SpanData{level, std::string(target), std::string(name), std::move(fields), parent});
}

void init(Filter filter, bool color) {
  config().filter = std::move(filter);
  config().color = color;
}

// Text that is not UTF-8 is ignored in favour of the Info filter. NO_COLOR turns colour off only
// when it is set and not empty.
void init_from_env() {
  const char* spec = std::getenv("DROPNOTE_LOG");
  Filter filter = Filter::info();
  if (spec && is_valid_utf8(spec)) filter = Filter::parse(spec);
  const char* no_color = std::getenv("NO_COLOR");
  init(std::move(filter), !(no_color && *no_color));
}

bool enabled(Level level, std::string_view target) { return config().filter.enabled(level, target); }

// Does not test the event's own level; Logger::log does that before it formats the message. The
// line is built before the lock is taken, which keeps the locked part down to the output itself.
// Captured lines carry no newline.
void emit(Level level, std::string_view target, const Span& span, std::string_view message) {
  const bool color = config().color;
  std::string line;
  line.reserve(128 + message.size());
  if (color) line += "\x1b[2m";
  line += timestamp();
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += level_color(level);
  line += level_name(level);
  if (color) line += "\x1b[0m";
  line += ' ';
  std::string spans;
  append_spans(spans, span, color);
  if (!spans.empty()) {
    line += spans;
    line += ' ';
  }
  if (color) line += "\x1b[2m";
  line += target;
  line += ':';
  if (color) line += "\x1b[0m";
  line += ' ';
  line += message;
  std::lock_guard lock(stdout_lock());
  if (capture_sink) {
    capture_sink->push_back(std::move(line));
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

void print_stdout_line(std::string_view text) {
  std::lock_guard lock(stdout_lock());
  if (capture_sink) {
    capture_sink->emplace_back(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void set_capture(std::vector<std::string>* sink) {
  std::lock_guard lock(stdout_lock());
  capture_sink = sink;
}

}  // namespace dropnote::log
