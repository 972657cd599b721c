// Writing TOML strings and keys. The configuration file is written by hand, line by line, in a
// fixed layout; these two functions choose how each string and key is spelled.
#include <fmt/format.h>

#include "base/toml.hpp"

namespace kestrune::toml {
namespace {

// A character that no TOML string may hold as it is. A tab may stand anywhere.
bool is_control(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

bool any_of(std::string_view s, auto pred) {
  for (char c : s)
    if (pred(c)) return true;
  return false;
}

bool needs_escape(std::string_view s) {
  return any_of(s, [](char c) { return c == '"' || c == '\\' || is_control(c); });
}

// Between double quotes with every character that needs it escaped.
std::string escaped(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(ch)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(ch));
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string string_literal(std::string_view s) {
  if (!needs_escape(s)) return fmt::format("\"{}\"", s);
  bool control = any_of(s, [](char c) { return is_control(c); });
  bool line_break = any_of(s, [](char c) { return c == '\n' || c == '\r'; });
  bool single = any_of(s, [](char c) { return c == '\''; });
  if (!single && !line_break && !control) return fmt::format("'{}'", s);
  bool only_line_feeds = !any_of(s, [](char c) { return c != '\n' && is_control(c); });
  if (only_line_feeds) {
    // The line feed after the opening delimiter is dropped by every reader, which keeps a
    // leading line feed of the value intact.
    if (s.find("'''") == std::string_view::npos && s.back() != '\'')
      return fmt::format("'''\n{}'''", s);
    std::string out = "\"\"\"\n";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"\"\"";
    return out;
  }
  return escaped(s);
}

std::string key_literal(std::string_view key) {
  bool bare = !key.empty() && !any_of(key, [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_');
  });
  if (bare) return std::string(key);
  if (!needs_escape(key)) return fmt::format("\"{}\"", key);
  if (!any_of(key, [](char c) { return c == '\'' || is_control(c); }))
    return fmt::format("'{}'", key);
  return escaped(key);
}

}  // namespace kestrune::toml
