// Installation costs on a 256 MiB file: the pinned-file check (size, then a streamed SHA-256 of
// the opened descriptor) against `openssl dgst -sha256` on the same file, and the peak resident
// memory of a whole installation from a user-supplied file (copy, checks, manifest, swap).
//
//   cmake --build build --target install_bench && build/bench/install_bench
//
// Compare the bytes_per_second of BM_VerifyPinnedFile and BM_OpensslDgst; BM_InstallFromSource
// reports the process's peak resident set in MiB as `peak_rss_mib`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/child.hpp"
#include "base/fd.hpp"
#include "base/sha256.hpp"
#include "setup/install/model_install.hpp"
#include "setup/install/model_verify.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;

constexpr std::uint64_t kSize = 256ull * 1024 * 1024;

// One 256 MiB file for the whole run, written in 1 MiB pieces so that making it costs no memory,
// and removed with its folder (and the installs made there) when the program ends.
struct BenchFile {
  fs::path dir;
  fs::path path;
  std::string digest;

  BenchFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrune-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    path = dir / "model.bin";
    Fd fd = *Fd::open(path.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    sha256::Hasher hasher = sha256::Hasher::create().value();
    std::string piece(1024 * 1024, '\0');
    std::uint32_t x = 2463534242u;
    for (std::uint64_t written = 0; written < kSize; written += piece.size()) {
      for (char& c : piece) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      hasher.update(piece);
      if (!write_all(fd.get(), piece)) std::abort();
    }
    digest = hasher.finish_hex();
  }
  ~BenchFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;
};

const BenchFile& bench_file() {
  static const BenchFile file;
  return file;
}

void BM_VerifyPinnedFile(benchmark::State& state) {
  const BenchFile& f = bench_file();
  for (auto _ : state) {
    if (!setup::model::verify_pinned_file(f.path, kSize, f.digest)) state.SkipWithError("verify");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VerifyPinnedFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_OpensslDgst(benchmark::State& state) {
  const BenchFile& f = bench_file();
  for (auto _ : state) {
    process::Command cmd("openssl", {"dgst", "-sha256", f.path.string()});
    cmd.out = process::Stdio::Null;
    Result<process::Child> child = process::Child::start(cmd);
    if (!child || !child->wait()) state.SkipWithError("openssl dgst");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_InstallFromSource(benchmark::State& state) {
  const BenchFile& f = bench_file();
  catalog::ModelSpec model;
  model.id = "bench";
  model.name = "bench";
  model.license = "none";
  model.files = {{"model.bin", "", kSize, f.digest}};
  // Progress lines go to standard error; keep them out of the report.
  const int saved_err = ::dup(STDERR_FILENO);
  Fd null = *Fd::open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    state.PauseTiming();
    paths::AppPaths paths;
    paths.data_dir = (f.dir / "data").string();
    fs::remove_all(paths.data_dir);
    ::dup2(null.get(), STDERR_FILENO);
    state.ResumeTiming();
    Result<fs::path> done =
        setup::model::install(paths, model, f.path, setup::model::ProgressFormat::Human, {});
    ::dup2(saved_err, STDERR_FILENO);
    if (!done) state.SkipWithError(done.error().render().c_str());
  }
  ::close(saved_err);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_InstallFromSource)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
