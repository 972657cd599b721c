#include "base/json_read.hpp"

namespace kestrune::json {

std::string found(const Value&) { return {}; }
Error error_at(const Value&, std::string message) { return Error(std::move(message)); }
Error error_at(Position, std::string message) { return Error(std::move(message)); }
std::string position_suffix(Position) { return {}; }
Error invalid_type(const Value&, std::string_view) { return Error("unimplemented"); }
Error invalid_value(const Value&, std::string_view) { return Error("unimplemented"); }
Error untagged_enum_mismatch(const Value&, std::string_view) { return Error("unimplemented"); }
std::string expected_names(std::span<const std::string_view>) { return {}; }
std::string unknown_variant_message(std::string_view, std::span<const std::string_view>) { return {}; }
std::string unknown_field_message(std::string_view, std::span<const std::string_view>) { return {}; }

Result<bool> Convert<bool>::from(const Value&) { return fail("unimplemented"); }
Result<std::string> Convert<std::string>::from(const Value&) { return fail("unimplemented"); }
Result<float> Convert<float>::from(const Value&) { return fail("unimplemented"); }
Result<double> Convert<double>::from(const Value&) { return fail("unimplemented"); }

namespace detail {
Result<std::int64_t> signed_integer(const Value&, std::int64_t, std::int64_t, std::string_view) { return fail("unimplemented"); }
Result<std::uint64_t> unsigned_integer(const Value&, std::uint64_t, std::string_view) { return fail("unimplemented"); }
}  // namespace detail

ObjectReader::ObjectReader(const Value& object, std::string expected)
    : object_(object), expected_(std::move(expected)) {}
ObjectReader& ObjectReader::reject_unknown() { reject_unknown_ = true; return *this; }
ObjectReader& ObjectReader::reject_unknown(std::vector<std::string_view> keys) {
  reject_unknown_ = true; expected_keys_ = std::move(keys); explicit_expected_keys_ = true; return *this;
}
ObjectReader& ObjectReader::errors_at_end() { errors_at_end_ = true; return *this; }
Result<void> ObjectReader::finish() { return fail("unimplemented"); }
bool ObjectReader::has(std::string_view) const { return false; }

}  // namespace kestrune::json
