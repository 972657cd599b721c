// The header lines of an HTTPS response, one per input line, as the client takes them from the
// transfer, and the content length read from what they leave. Names come out lower-cased and
// trimmed, a status line starts afresh, and a content length is exactly the decimal number
// (an optional "+" before it) that fits 64 bits.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/https.hpp"
#include "setup/install/url_checks.hpp"

namespace {

// The same number told apart the plain way.
std::optional<std::uint64_t> expected_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

void check_length(std::string_view value) {
  if (kestrune::setup::model::parse_content_length(value) != expected_length(value))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_length(input);
  https::HeadResponse head;
  while (!input.empty()) {
    const std::size_t newline = input.find('\n');
    const std::string_view line =
        input.substr(0, newline == std::string_view::npos ? input.size() : newline + 1);
    input.remove_prefix(line.size());
    const bool status = https::take_header_line(line, head);
    if (status && !head.headers.empty()) __builtin_trap();
    if (head.status < 0 || head.status > 999) __builtin_trap();
  }
  for (const auto& [name, value] : head.headers) {
    for (char c : name)
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) __builtin_trap();
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) __builtin_trap();
  }
  if (auto length = head.headers.find("content-length"); length != head.headers.end())
    check_length(length->second);
  return 0;
}
