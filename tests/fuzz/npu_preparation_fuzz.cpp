// A preparation child's output over arbitrary bytes: the first byte picks the exit code, the
// rest up to the first NUL is standard output and what follows is standard error. Whatever
// decodes must write back to a frame that decodes to the same result; the bytes are also read
// directly as a result and as a request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime_inventory/npu_preparation.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)runtime_inventory::NpuPreparationRequest::parse(input);
  if (auto direct = supertonic::NpuNativePreparation::parse(input); direct) {
    auto text = direct->to_json();
    if (text && !(supertonic::NpuNativePreparation::parse(*text).value() == *direct)) std::abort();
  }
  if (input.empty()) return 0;
  const int code = static_cast<unsigned char>(input[0]) % 3;
  const std::string_view rest = input.substr(1);
  const std::size_t nul = rest.find('\0');
  runtime_inventory::CollectedOutput output{
      process::ExitStatus{code << 8}, std::string(rest.substr(0, nul)),
      nul == std::string_view::npos ? std::string() : std::string(rest.substr(nul + 1))};
  auto decoded = runtime_inventory::decode_npu_preparation(output);
  if (!decoded) return 0;
  auto body = decoded->to_json();
  if (!body) return 0;  // a blob path that is not UTF-8 is never written
  runtime_inventory::CollectedOutput again{process::ExitStatus{0},
                                           std::string(runtime_inventory::kNpuFrameBegin) + *body +
                                               std::string(runtime_inventory::kNpuFrameEnd),
                                           ""};
  auto back = runtime_inventory::decode_npu_preparation(again);
  if (!back || !(*back == *decoded)) std::abort();
  return 0;
}
