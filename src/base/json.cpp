#include "base/json.hpp"

namespace kestrune::json {

Value Value::array(std::initializer_list<Value> items) { return array(Array(items)); }
Value Value::array(Array items) { Value v; v.data_ = std::move(items); return v; }
Value Value::object(std::initializer_list<Member> members) { return object(Object(members)); }
Value Value::object(Object members) { Value v; v.data_ = std::move(members); return v; }
std::int64_t Value::as_i64() const { return 0; }
std::uint64_t Value::as_u64() const { return 0; }
double Value::as_double() const { return 0; }
void Value::push_back(Value item) { items().push_back(std::move(item)); }
void Value::add(std::string key, Value value) { members().emplace_back(std::move(key), std::move(value)); }
Value& Value::set(std::string key, Value value) { add(std::move(key), std::move(value)); return members().back().value; }
const Value* Value::find(std::string_view) const { return nullptr; }
Value* Value::find(std::string_view) { return nullptr; }
void Value::sort_keys() {}
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

Result<std::string> write_compact(const Value&, Order) { return fail("unimplemented"); }
Result<void> append_compact(std::string&, const Value&, Order) { return fail("unimplemented"); }
Result<std::string> write_pretty(const Value&, Order) { return fail("unimplemented"); }
std::string format_f64(double) { return {}; }
std::string format_f32(float) { return {}; }
void append_quoted(std::string&, std::string_view) {}
Result<Value> parse(std::string_view) { return fail("unimplemented"); }

}  // namespace kestrune::json
