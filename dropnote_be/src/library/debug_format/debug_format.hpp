// Printed (debug) forms of values: `Name { field: value, ... }`, `Some(..)`/`None`, quoted texts.
// Every record of the node has one; they go into log lines and span fields, so a type that
// holds secrets writes its own form that leaves them out.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace dropnote {

// The text between double quotes; `"`, `\`, tab, CR and LF escaped with a backslash, any other
// non-printable character as \u{hex}. Bytes that are not UTF-8 print as \u{fffd}.
std::string quote_text(std::string_view text);

// Overloads of debug_write for the basic types; records add their own next to their declaration
// (found by argument-dependent lookup).
inline void debug_write(std::string& out, std::string_view v) { out += quote_text(v); }
inline void debug_write(std::string& out, const std::string& v) { out += quote_text(v); }
inline void debug_write(std::string& out, const char* v) { out += quote_text(v); }
inline void debug_write(std::string& out, bool v) { out += v ? "true" : "false"; }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void debug_write(std::string& out, I v) {
  out += fmt::format("{}", v);
}

template <class T> void debug_write(std::string& out, const std::optional<T>& v);
template <class T> void debug_write(std::string& out, const std::vector<T>& v);
template <class K, class V> void debug_write(std::string& out, const std::map<K, V>& v);
template <class T, std::size_t N> void debug_write(std::string& out, const std::array<T, N>& v);

template <class T> std::string debug_string(const T& v) {
  std::string out;
  debug_write(out, v);
  return out;
}

template <class T> void debug_write(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_write(out, *v);
  out += ')';
}

template <class T> void debug_write(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    debug_write(out, v[i]);
  }
  out += ']';
}

template <class T, std::size_t N> void debug_write(std::string& out, const std::array<T, N>& v) {
  out += '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    debug_write(out, v[i]);
  }
  out += ']';
}

template <class K, class V> void debug_write(std::string& out, const std::map<K, V>& v) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out += ", ";
    first = false;
    debug_write(out, key);
    out += ": ";
    debug_write(out, value);
  }
  out += '}';
}

// Builds `Name { a: .., b: .. }`; a record without fields prints as its bare name.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T> DebugStruct& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    debug_write(out_, value);
    return *this;
  }
  // A field whose value is already in printed form.
  DebugStruct& raw_field(std::string_view name, std::string_view printed) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += printed;
    return *this;
  }
  void finish() {
    if (!first_) out_ += " }";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Builds `Name(a, b)`.
class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += '(';
  }
  template <class T> DebugTuple& item(const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    debug_write(out_, value);
    return *this;
  }
  DebugTuple& raw_item(std::string_view printed) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += printed;
    return *this;
  }
  void finish() { out_ += ')'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace dropnote
