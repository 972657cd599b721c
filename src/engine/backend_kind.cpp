/*
 * Answers questions about backend kinds with lookups in kBackendKinds; the table is kept in
 * enumeration order so traits can index it directly, and the two word lookups scan it byte for
 * byte.
 */
#include "engine/backend_kind.hpp"

#include <cstddef>

namespace kestrune::engine {

namespace {

// The table is indexed by the enumeration.
constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < kBackendKinds.size(); ++i)
    if (static_cast<std::size_t>(kBackendKinds[i].kind) != i) return false;
  return true;
}
// A row added or moved out of order stops the build instead of letting traits return another
// kind's row.
static_assert(rows_in_kind_order());

}  // namespace

std::optional<BackendKind> parse_backend_kind(std::string_view word) {
  if (const BackendTraits* found = traits_of(word)) return found->kind;
  return std::nullopt;
}

std::string_view name(BackendKind kind) { return traits(kind).name; }

const BackendTraits& traits(BackendKind kind) {
  return kBackendKinds[static_cast<std::size_t>(kind)];
}

const BackendTraits* traits_of(std::string_view configured) {
  for (const BackendTraits& row : kBackendKinds)
    if (row.name == configured) return &row;
  return nullptr;
}

const BackendTraits* reported_traits(std::string_view reported) {
  for (const BackendTraits& row : kBackendKinds)
    if (row.reported == reported) return &row;
  return nullptr;
}

}  // namespace kestrune::engine
