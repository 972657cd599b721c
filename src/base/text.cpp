#include "base/text.hpp"

namespace kestrune::text {

bool is_valid_utf8(std::string_view) { return false; }
std::string lossy_utf8(std::string_view bytes) { return std::string(bytes); }
void append_utf8(std::string&, char32_t) {}
char32_t next_code_point(std::string_view, size_t& pos) { return ++pos, 0xFFFD; }
bool is_white_space(char32_t) { return false; }
std::string_view trim(std::string_view s) { return s; }
std::string_view trim_start(std::string_view s) { return s; }
std::string_view trim_end(std::string_view s) { return s; }
bool has_non_white_space(std::string_view s) { return !s.empty(); }
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }
std::string to_ascii_lower(std::string_view s) { return std::string(s); }
std::string to_ascii_upper(std::string_view s) { return std::string(s); }
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) { return a == b; }
std::string_view describe(IntError) { return "unimplemented"; }
std::expected<std::uint32_t, IntError> parse_u32(std::string_view) { return std::unexpected(IntError::Empty); }
std::expected<std::uint64_t, IntError> parse_u64(std::string_view) { return std::unexpected(IntError::Empty); }
std::expected<std::int32_t, IntError> parse_i32(std::string_view) { return std::unexpected(IntError::Empty); }
std::expected<std::int64_t, IntError> parse_i64(std::string_view) { return std::unexpected(IntError::Empty); }
bool same_path(std::string_view a, std::string_view b) { return a == b; }

}  // namespace kestrune::text
