#include "base/unicode.hpp"

#include <utf8proc.h>

#include "base/text.hpp"

namespace kestrune::unicode {

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) out.push_back(text::next_code_point(bytes, pos));
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    text::append_utf8(out, c);
  }
  return out;
}

std::u32string nfkd(std::string_view bytes) {
  // utf8proc refuses ill-formed input as a whole; replace it first so one stray byte costs one
  // character, not the text.
  std::string repaired;
  if (!text::is_valid_utf8(bytes)) {
    repaired = text::lossy_utf8(bytes);
    bytes = repaired;
  }
  if (bytes.empty()) return {};
  // No UTF8PROC_NULLTERM: the length bounds the input, so NUL stays a character.
  const auto options =
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE);
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  const auto length = static_cast<utf8proc_ssize_t>(bytes.size());
  std::u32string out(bytes.size(), U'\0');
  for (;;) {
    auto* buffer = reinterpret_cast<utf8proc_int32_t*>(out.data());
    utf8proc_ssize_t n = utf8proc_decompose(data, length, buffer,
                                            static_cast<utf8proc_ssize_t>(out.size()), options);
    // Well-formed input cannot fail; keep the text undecomposed rather than lose it.
    if (n < 0) return decode_utf8(bytes);
    if (static_cast<size_t>(n) <= out.size()) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    out.assign(static_cast<size_t>(n), U'\0');
  }
}

}  // namespace kestrune::unicode
