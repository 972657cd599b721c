// A unit file of any content asked whether it runs the daemon with a configuration file; the
// input is the configuration path, a NUL byte, then the unit text. A unit we generate for a path
// must always be found to use it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "setup/system/systemd.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string config(input.substr(0, nul));
  const std::string_view unit = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  (void)setup::systemd::unit_text_uses_config(unit, config);
  if (config.empty() || config.front() != '/') return 0;
  auto generated = setup::systemd::generate("/usr/bin/kestrune", config);
  if (generated && !setup::systemd::unit_text_uses_config(*generated, config)) std::abort();
  return 0;
}
