// The installed-model manifest reader: any bytes in `.kestrune-model.json` must end in a verdict,
// never a crash, against a built-in catalog row with and without licence acceptance.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/catalog.hpp"
#include "setup/install/model_verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<kestrune::catalog::ModelSpec> rows =
      kestrune::catalog::build_models(kestrune::catalog::Addresses::defaults());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const kestrune::catalog::ModelSpec& row : rows) {
    (void)kestrune::setup::model::check_manifest(text, "/fuzz/.kestrune-model.json", row);
  }
  return 0;
}
