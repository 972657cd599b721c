/*
 * Checks only that the JSON reading interface compiles for a record of common field types. It
 * covers ObjectReader's chain of required and optional fields, an enum read through a name table,
 * reject_unknown and finish, the object and array Value builders, and read<T> from text. Every
 * result is discarded, so no behaviour is tested here.
 */
#include <gtest/gtest.h>
#include "base/json_read.hpp"
#include "base/text.hpp"
namespace kestrune::json {
namespace {
enum class Runtime { Default, Cuda };
constexpr std::array<EnumName<Runtime>, 2> kRuntimes{{{Runtime::Default, "default"}, {Runtime::Cuda, "cuda"}}};
struct Rec { std::uint32_t protocol = 0; std::string id; std::optional<std::string> output; Runtime rt{}; std::vector<std::string> dirs; std::map<std::string,std::string> opts; float speed = 1; Value free; };
Result<Rec> read_rec(const Value& v) {
  Rec r;
  ObjectReader in(v, "struct Rec");
  // Each call returns the reader, so the fields chain; the enum field passes its own reader, built
  // from the kRuntimes table.
  in.required("protocol", r.protocol).required("id", r.id).optional("output", r.output)
      .optional("rt", r.rt, [](const Value& x) { return read_enum(x, kRuntimes, "enum Runtime"); })
      .optional("dirs", r.dirs).optional("opts", r.opts).optional("speed", r.speed).optional("free", r.free).reject_unknown();
  TRY(in.finish());
  return r;
}
TEST(JsonApi, Compiles) {
  Value v = Value::object({{"a", 1}, {"b", "x"}, {"c", Value::array({1.5, 2.5f, nullptr, true})}, {"d", std::optional<std::string>()}});
  (void)read_rec(v);
  (void)read<std::vector<std::int32_t>>("[1]");
  SUCCEED();
}
}  // namespace
}  // namespace kestrune::json
