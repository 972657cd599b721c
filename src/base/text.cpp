/*
 * Implements the text helpers, and next_code_point is the one UTF-8 decoder behind them:
 * validation, lossy decoding, trimming and quoting all walk their input with it. On ill-formed
 * input it returns U+FFFD and skips the maximal bad subpart. trim_end cannot decode backwards, so
 * white_space_before steps back to a lead byte and decodes forward from there. Signed and unsigned
 * integer parsing share parse_magnitude, which takes the type's limit. same_path compares paths by
 * the component lists that path_components builds.
 */
#include "base/text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <limits>
#include <vector>

namespace kestrune::text {

namespace {

// Returned for every ill-formed subpart, so a caller that must tell it from a real U+FFFD in the
// input compares the bytes it spans.
constexpr char32_t kReplacement = 0xFFFD;

// The range of valid second bytes after lead byte `lead` (well-formed UTF-8 sequences table);
// returns the sequence length, or 0 for a byte that cannot start a sequence.
int sequence_shape(unsigned char lead, unsigned char& lo, unsigned char& hi) {
  // Outside the four special lead bytes below, every continuation byte may be anything from 80 to
  // BF.
  lo = 0x80;
  hi = 0xBF;
  if (lead < 0x80) return 1;
  // Bytes 80..BF are continuation bytes, and C0 and C1 could only start overlong two-byte forms.
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  // E0 with a second byte below A0 would be an overlong three-byte form, and ED with one above 9F
  // would encode a surrogate.
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead < 0xF0) return 3;
  // F0 below 90 would be overlong, F4 above 8F would pass U+10FFFF, and F5 and up never start a
  // sequence.
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  if (lead < 0xF5) return 4;
  return 0;
}

}  // namespace

char32_t next_code_point(std::string_view bytes, size_t& pos) {
  // `pos` must be below bytes.size(); every caller in this file checks that before calling.
  auto lead = static_cast<unsigned char>(bytes[pos]);
  unsigned char lo, hi;
  int len = sequence_shape(lead, lo, hi);
  if (len == 1) {
    ++pos;
    return lead;
  }
  if (len == 0) {
    ++pos;
    return kReplacement;
  }
  // Keeps the payload bits of the lead byte. For len 3 the mask is 0x0F, so E2 82 AC goes 0x2,
  // then 0x82, then 0x20AC.
  char32_t c = lead & (0xFF >> (len + 1));
  size_t i = pos + 1;
  for (int k = 1; k < len; ++k, ++i) {
    // Only the second byte has a narrowed range; the rest are plain continuation bytes.
    unsigned char want_lo = k == 1 ? lo : 0x80, want_hi = k == 1 ? hi : 0xBF;
    // A sequence cut short by the end of input is one replacement covering all of its remaining
    // bytes, so "\xE2\x82" yields a single U+FFFD.
    if (i >= bytes.size()) {
      pos = i;
      return kReplacement;
    }
    auto b = static_cast<unsigned char>(bytes[i]);
    // For F0 80 80 the second byte is below 90, so only F0 is consumed; each 80 then fails alone,
    // giving three replacements.
    if (b < want_lo || b > want_hi) {
      // The maximal subpart ends before the offending byte, which starts the next attempt.
      pos = i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos = i;
  return c;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[pos]);
    if (b < 0x80) {
      ++pos;
      continue;
    }
    size_t start = pos;
    char32_t c = next_code_point(bytes, pos);
    // U+FFFD itself is three bytes long; a replacement from an ill-formed subpart never is
    // both three bytes long and spelled EF BF BD.
    if (c == kReplacement && bytes.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Code points from U+10000 up take four bytes; 0x1F600 becomes F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t start = pos;
    char32_t c = next_code_point(bytes, pos);
    // Both a real U+FFFD and a replacement are written as EF BF BD. Well-formed sequences are
    // copied as they are, which can make the output longer than the reserved size.
    if (c == kReplacement)
      append_utf8(out, c);
    else
      out.append(bytes.substr(start, pos - start));
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// The white-space code point that ends exactly at `end`, or 0 with `len` unset.
bool white_space_before(std::string_view s, size_t end, size_t& len) {
  // White-space characters are at most three bytes long.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    size_t pos = end - n;
    auto b = static_cast<unsigned char>(s[pos]);
    // Steps back over continuation bytes to the lead byte. At the third step a continuation byte
    // is decoded anyway; it yields U+FFFD and so gives false.
    if (n < 3 && (b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t p = pos;
    char32_t c = next_code_point(s, p);
    // The decode must end exactly at `end`. For "a" followed by E3 80 80 (U+3000), n reaches 3 at
    // position 1 and len becomes 3.
    if (p == end && c != kReplacement && is_white_space(c)) {
      len = n;
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t p = pos;
    char32_t c = next_code_point(s, p);
    // A raw byte such as 0x85 decodes as a replacement and stops trimming; only C2 85 counts as
    // U+0085.
    if (c == kReplacement || !is_white_space(c)) break;
    pos = p;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  size_t len = 0;
  while (end > 0 && white_space_before(s, end, len)) end -= len;
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool has_non_white_space(std::string_view s) { return !trim_start(s).empty(); }

namespace {

bool shown_escaped(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  // Printable ASCII, U+0020 among it, is shown as is; above DEL the Unicode general category
  // decides.
  if (c < 0x7F) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quoted(std::string_view name) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < name.size()) {
    size_t start = pos;
    char32_t c = next_code_point(name, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (shown_escaped(c))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else if (c == kReplacement)
      append_utf8(out, c);  // also stands in for bytes that were not UTF-8
    else
      out.append(name.substr(start, pos - start));
  }
  out += '"';
  return out;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  // Only A to Z change; bytes from 0x80 up stay the same, so UTF-8 text keeps its multibyte
  // sequences.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Compares byte by byte, so non-ASCII letters that differ only in case stay unequal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view describe(IntError e) {
  switch (e) {
    case IntError::Empty:
      return "cannot parse integer from empty string";
    case IntError::InvalidDigit:
      return "invalid digit found in string";
    case IntError::PosOverflow:
      return "number too large to fit in target type";
    case IntError::NegOverflow:
      return "number too small to fit in target type";
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to IntError.
  return "invalid integer";
}

namespace {

// Parses into a magnitude no larger than `limit`; `negative` tells which overflow to report.
std::expected<std::uint64_t, IntError> parse_magnitude(std::string_view digits, std::uint64_t limit,
                                                       bool negative) {
  // Only a sign was given, as in "+" or "-", so this is InvalidDigit, not Empty.
  if (digits.empty()) return std::unexpected(IntError::InvalidDigit);
  std::uint64_t n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected(IntError::InvalidDigit);
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Checks n * 10 + d <= limit without overflowing. For u16 with n = 6553: d = 5 gives 65530 /
    // 10 = 6553 and passes, while d = 6 gives 6552 and overflows.
    if (n > (limit - d) / 10)
      return std::unexpected(negative ? IntError::NegOverflow : IntError::PosOverflow);
    n = n * 10 + d;
  }
  return n;
}

template <typename U>
std::expected<U, IntError> parse_unsigned(std::string_view s) {
  if (s.empty()) return std::unexpected(IntError::Empty);
  // Only one '+' is stripped; "++5" and "-5" both end in InvalidDigit.
  if (s.front() == '+') s.remove_prefix(1);
  auto n = parse_magnitude(s, std::numeric_limits<U>::max(), false);
  if (!n) return std::unexpected(n.error());
  return static_cast<U>(*n);
}

template <typename I>
std::expected<I, IntError> parse_signed(std::string_view s) {
  if (s.empty()) return std::unexpected(IntError::Empty);
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  using U = std::make_unsigned_t<I>;
  // A negative magnitude may be one more than the maximum, so "-2147483648" fits i32.
  U limit = negative ? U(U(std::numeric_limits<I>::max()) + 1) : U(std::numeric_limits<I>::max());
  auto n = parse_magnitude(s, limit, negative);
  if (!n) return std::unexpected(n.error());
  U magnitude = static_cast<U>(*n);
  // Negating in the unsigned type wraps to the two's-complement bits, so a magnitude of 2^31
  // yields INT32_MIN with no signed overflow.
  return negative ? static_cast<I>(U(0) - magnitude) : static_cast<I>(magnitude);
}

}  // namespace

std::expected<std::uint16_t, IntError> parse_u16(std::string_view s) {
  return parse_unsigned<std::uint16_t>(s);
}
std::expected<std::uint32_t, IntError> parse_u32(std::string_view s) {
  return parse_unsigned<std::uint32_t>(s);
}
std::expected<std::uint64_t, IntError> parse_u64(std::string_view s) {
  return parse_unsigned<std::uint64_t>(s);
}
std::expected<std::int32_t, IntError> parse_i32(std::string_view s) {
  return parse_signed<std::int32_t>(s);
}
std::expected<std::int64_t, IntError> parse_i64(std::string_view s) {
  return parse_signed<std::int64_t>(s);
}

namespace {

std::vector<std::string_view> path_components(std::string_view p) {
  std::vector<std::string_view> out;
  // An absolute path gets "/" as its first component, so "/a" and "a" differ.
  if (p.starts_with('/')) out.push_back("/");
  size_t pos = 0;
  bool first = true;
  // The loop also runs at pos == size to pick up the part after the last slash. Empty parts, from
  // repeated or trailing slashes, are dropped.
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(pos, slash - pos);
    // A leading "." makes a path explicitly relative; elsewhere "." says nothing.
    bool keep = !part.empty() && (part != "." || (first && out.empty()));
    if (keep) out.push_back(part);
    // After the first non-empty part, or after a leading slash, no later "." is kept.
    if (!part.empty() || slash == 0) first = false;
    pos = slash + 1;
  }
  return out;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  // The vectors compare the text of their views, not where the views point.
  return path_components(a) == path_components(b);
}

}  // namespace kestrune::text
