// `config set KEY VALUE` and `config get KEY` over arbitrary text: the input is the key, a NUL
// byte, then the value. Whatever is accepted must pass through the TOML form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/commands/config_command.hpp"
#include "config/config.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view key = input.substr(0, nul);
  const std::string_view value = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  (void)cli::config_get(config::Config{}, std::string(key), false);
  config::Config config;
  if (!cli::config_set(config, key, value)) return 0;
  (void)cli::config_get(config, std::string(key), true);
  auto text = config.to_toml();
  if (!text) return 0;  // values that are not UTF-8 are never written
  auto back = config::Config::from_toml(*text);
  if (!back || !(*back == config)) std::abort();
  config::Config cleared = config;
  (void)cli::config_unset(cleared, key);
  return 0;
}
