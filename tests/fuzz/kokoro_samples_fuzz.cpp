// What the Kokoro worker writes for one synthesis, read as the backend reads it: a header line and
// then the raw samples it announces, through the worker's buffered pipe. A stand-in interpreter
// replays the input as the worker's output and exits. Samples read equal the announced bytes
// decoded, and a payload cut short fails as one.
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "backends/kokoro_genai/backend.hpp"

namespace {

namespace fs = std::filesystem;

// Larger announcements only allocate more; they are left to the backend's tests.
constexpr std::uint64_t kLargestRead = std::uint64_t{1} << 20;

// A directory holding the stand-in interpreter, which prints the file beside it named
// "<itself>.payload" whatever it is asked to run.
struct StandIn {
  fs::path dir;
  std::string interpreter;
  std::string payload;
  StandIn() {
    // In TMPDIR, which a test run removes however the replay ends.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kokoro-samples-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    interpreter = (dir / "python").string();
    payload = interpreter + ".payload";
    std::ofstream(interpreter) << "#!/bin/sh\nexec cat -- \"$0.payload\"\n";
    fs::permissions(interpreter, fs::perms::owner_all);
  }
  ~StandIn() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::kokoro_genai;
  static StandIn stand_in;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<float> all = decode_samples(input.substr(0, size - size % 4));
  if (all.size() != size / 4) __builtin_trap();

  std::ofstream(stand_in.payload, std::ios::binary | std::ios::trunc) << input;
  auto worker = Worker::start(stand_in.interpreter, stand_in.dir.string(), "CPU");
  if (!worker) std::abort();
  auto header = worker->read_header();
  if (!header) return 0;
  const Reply reply = read_reply(*header);
  if (reply.kind != Reply::Kind::Audio || reply.bytes > kLargestRead) return 0;

  const std::size_t newline = input.find('\n');
  const std::string_view payload =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  auto samples = worker->read_samples(reply.bytes);
  if (payload.size() < reply.bytes) {
    if (samples ||
        samples.error().render() != "read Kokoro audio payload: failed to fill whole buffer")
      __builtin_trap();
    return 0;
  }
  if (!samples || !same_bits(*samples, decode_samples(payload.substr(0, reply.bytes))))
    __builtin_trap();
  return 0;
}
