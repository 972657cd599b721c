// Our own coverage-guided mutation driver, for machines without clang's libFuzzer engine. It takes
// the same command line as libFuzzer for what scripts/fuzz uses: corpus directories (new inputs
// go to the first) and -max_total_time=SECONDS, -seed=N, -max_len=BYTES. An input that reaches a
// counter bucket never seen before joins the corpus. A crash leaves the input in ./crash-<pid>.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" std::uint8_t* kestrune_fuzz_counters(std::size_t* count);
// The weak declaration leaves this function's address null when no sanitizer runtime provides it,
// which main tests before calling it.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

namespace fs = std::filesystem;
using Input = std::vector<std::uint8_t>;

// The input under test, kept where a signal handler can write it out.
const Input* current = nullptr;
// Filled in by main before any handler is installed, so the handler itself never has to format a
// name.
char crash_path[64];

// Uses only open, write and close, which are async-signal-safe, because it runs inside signal
// handlers and sanitizer death callbacks. The loop resumes after partial writes and stops on an
// error or a zero-byte write.
void save_current() {
  if (current == nullptr) return;
  const int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < current->size()) {
    const ssize_t n = ::write(fd, current->data() + done, current->size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The size minus one drops the array's terminating NUL from what reaches stderr.
  static const char note[] = "\ncrashing input saved\n";
  (void)!::write(STDERR_FILENO, note, sizeof note - 1);
}

// Once the input is saved, the default action is restored and the same signal is raised again. The
// process therefore still dies of that signal and its exit status reports it.
void on_signal(int sig) {
  save_current();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// AFL's buckets of hit counts: a counter's feature changes when its count crosses one.
std::uint8_t bucket(std::uint8_t hits) {
  // Counts 1 to 3 keep their own bucket and larger counts share ranges. For example, 10 hits land
  // in bucket 5, giving the mask 1 << 5 = 32 in run.
  if (hits <= 3) return hits;
  if (hits <= 7) return 4;
  if (hits <= 15) return 5;
  if (hits <= 31) return 6;
  if (hits <= 127) return 7;
  return 8;
}

class Driver {
 public:
  // The counter array and its length are fetched once and used unchanged for every run.
  explicit Driver(unsigned seed) : random_(seed) { counters_ = kestrune_fuzz_counters(&count_); }

  // Runs `input`; true when it showed a feature never seen before.
  bool run(const Input& input) {
    // Clearing before each call makes the counts belong to this input alone.
    std::memset(counters_, 0, count_);
    // Set only while the target runs, so a crash handler saves exactly the input that was
    // executing.
    current = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    current = nullptr;
    ++executions_;
    bool fresh = false;
    for (std::size_t i = 0; i < count_; ++i) {
      if (counters_[i] == 0) continue;
      // Buckets range from 1 to 8, so each counter's features fit in one 16-bit mask within seen_.
      const std::uint16_t mask = static_cast<std::uint16_t>(1u << bucket(counters_[i]));
      if ((seen_[i] & mask) == 0) {
        seen_[i] |= mask;
        // Counts each (counter, bucket) pair the first time it appears. The input is fresh if any
        // pair was new.
        ++features_;
        fresh = true;
      }
    }
    return fresh;
  }

  // Copies a random corpus entry and applies one to four random edits. The corpus must not be
  // empty, which main guarantees before the loop.
  Input mutate(const std::vector<Input>& corpus, std::size_t max_len) {
    Input out = corpus[pick(corpus.size())];
    const int rounds = 1 + static_cast<int>(pick(4));
    for (int r = 0; r < rounds; ++r) {
      switch (pick(8)) {
        case 0:  // flip a bit
          if (!out.empty()) out[pick(out.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
          break;
        case 1:  // set a byte
          if (!out.empty()) out[pick(out.size())] = static_cast<std::uint8_t>(pick(256));
          break;
        case 2:  // insert a byte
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)),
                     static_cast<std::uint8_t>(pick(256)));
          break;
        case 3:  // erase a run
          if (!out.empty()) {
            const std::size_t at = pick(out.size());
            // Because at < size, size - at is at least 1 and the erased run stays in bounds. With
            // size 5 and at 3, the bound is min(16, 2) = 2, so n is 1 or 2 and the erase ends no
            // later than index 5.
            const std::size_t n = 1 + pick(std::min<std::size_t>(16, out.size() - at));
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                      out.begin() + static_cast<std::ptrdiff_t>(at + n));
          }
          break;
        case 4:  // repeat a run
          if (!out.empty()) {
            const std::size_t at = pick(out.size());
            const std::size_t n = 1 + pick(std::min<std::size_t>(32, out.size() - at));
            // The run is copied first because inserting a range taken from out into out itself is
            // undefined once the vector reallocates.
            const Input run(out.begin() + static_cast<std::ptrdiff_t>(at),
                            out.begin() + static_cast<std::ptrdiff_t>(at + n));
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), run.begin(),
                       run.end());
          }
          break;
        case 5: {  // splice in a piece of another input
          const Input& other = corpus[pick(corpus.size())];
          // The other input is a separate corpus element, so its iterators stay valid while out
          // grows.
          if (other.empty()) break;
          const std::size_t at = pick(other.size());
          const std::size_t n = 1 + pick(other.size() - at);
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)),
                     other.begin() + static_cast<std::ptrdiff_t>(at),
                     other.begin() + static_cast<std::ptrdiff_t>(at + n));
          break;
        }
        case 6: {  // insert a token that readers of text care about
          static const char* const tokens[] = {"\"",
                                               "\\",
                                               "\\u",
                                               "{",
                                               "}",
                                               "[",
                                               "]",
                                               ":",
                                               ",",
                                               "=",
                                               "\n",
                                               "\r\n",
                                               "'''",
                                               "\"\"\"",
                                               "e",
                                               "E-",
                                               ".",
                                               "-",
                                               "0",
                                               "1e",
                                               "true",
                                               "null",
                                               "\xff",
                                               "\xc3",
                                               "\xf0\x9f\x98",
                                               "--",
                                               "-h",
                                               "nan",
                                               "inf",
                                               "9223372036854775807",
                                               "18446744073709551616",
                                               "\x00"};
          const char* token = tokens[pick(std::size(tokens))];
          // strlen returns zero for a token that starts with a NUL, so at least one byte is always
          // inserted.
          const std::size_t n = std::max<std::size_t>(1, std::strlen(token));
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), token,
                     token + n);
          break;
        }
        default: {  // change a little-endian integer by a small amount
          if (out.size() < 4) break;
          // at ranges from 0 to size - 4, so four bytes always fit. The value is read and written
          // in host byte order through memcpy, which avoids unaligned access.
          const std::size_t at = pick(out.size() - 3);
          std::uint32_t v;
          std::memcpy(&v, out.data() + at, 4);
          // The subtraction wraps in unsigned arithmetic, so the value moves by anywhere from -16
          // to +16 modulo 2^32.
          v += static_cast<std::uint32_t>(pick(33)) - 16u;
          std::memcpy(out.data() + at, &v, 4);
          break;
        }
      }
    }
    // Length is capped only after all rounds, so intermediate growth is allowed.
    if (out.size() > max_len) out.resize(max_len);
    return out;
  }

  std::uint64_t executions() const { return executions_; }
  std::uint64_t features() const { return features_; }

 private:
  std::size_t pick(std::size_t n) {
    // Returns a uniform value in [0, n-1], or 0 when n is 0.
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  std::mt19937_64 random_;
  std::uint8_t* counters_ = nullptr;
  std::size_t count_ = 0;
  // Persists across all runs and holds one bucket mask per counter index.
  std::vector<std::uint16_t> seen_ = std::vector<std::uint16_t>(1u << 18);
  std::uint64_t executions_ = 0;
  std::uint64_t features_ = 0;
};

Input read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from parsing as a function declaration. An unreadable file
  // yields an empty input.
  return Input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 60;
  unsigned seed = static_cast<unsigned>(::getpid());
  std::size_t max_len = 4096;
  std::vector<fs::path> dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // rfind at position 0 tests for the prefix, and substr skips exactly the prefix's characters.
    if (arg.rfind("-max_total_time=", 0) == 0) {
      seconds = std::stol(arg.substr(16));
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = static_cast<unsigned>(std::stoul(arg.substr(6)));
    } else if (arg.rfind("-max_len=", 0) == 0) {
      max_len = std::stoul(arg.substr(9));
    } else if (arg.rfind("-", 0) == 0) {
      std::fprintf(stderr, "ignoring %s\n", arg.c_str());
    } else {
      dirs.emplace_back(arg);
    }
  }
  // The name must exist before the handlers below can fire.
  std::snprintf(crash_path, sizeof crash_path, "crash-%d", static_cast<int>(::getpid()));
  for (int sig : {SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGBUS}) ::signal(sig, on_signal);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current);

  Driver driver(seed);
  std::vector<Input> corpus;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    // Errors go to ec rather than throwing. A directory that cannot be created or read just
    // contributes no inputs.
    fs::create_directories(dir, ec);
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (!entry.is_regular_file()) continue;
      Input input = read_file(entry.path());
      if (input.size() > max_len) input.resize(max_len);
      // Seed inputs run so their features count as seen, and each one joins the corpus whether or
      // not it was fresh.
      driver.run(input);
      corpus.push_back(std::move(input));
    }
  }
  // An empty input keeps the corpus non-empty so mutate always has something to copy.
  if (corpus.empty()) corpus.emplace_back();
  std::fprintf(stderr, "#%llu INITED corpus: %zu features: %llu\n",
               static_cast<unsigned long long>(driver.executions()), corpus.size(),
               static_cast<unsigned long long>(driver.features()));

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto next_report = start + std::chrono::seconds(10);
  std::uint64_t saved = 0;
  for (;;) {
    // The clock is read only once every 256 executions, so the time limit can be overrun by up to
    // 255 runs.
    if ((driver.executions() & 255) == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      if (now >= next_report) {
        next_report = now + std::chrono::seconds(10);
        std::fprintf(stderr, "#%llu corpus: %zu features: %llu\n",
                     static_cast<unsigned long long>(driver.executions()), corpus.size(),
                     static_cast<unsigned long long>(driver.features()));
      }
    }
    Input input = driver.mutate(corpus, max_len);
    // Only inputs that reached a new feature are kept.
    if (!driver.run(input)) continue;
    if (!dirs.empty()) {
      char name[64];
      // The pid and a running counter keep names distinct between drivers sharing a directory.
      std::snprintf(name, sizeof name, "new-%d-%llu", static_cast<int>(::getpid()),
                    static_cast<unsigned long long>(saved++));
      std::ofstream(dirs.front() / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(input.data()),
                 static_cast<std::streamsize>(input.size()));
    }
    // The input joins the corpus after it is written out, so later mutations can start from it.
    corpus.push_back(std::move(input));
  }
  std::fprintf(stderr, "Done %llu runs in %ld second(s); corpus: %zu features: %llu\n",
               static_cast<unsigned long long>(driver.executions()), seconds, corpus.size(),
               static_cast<unsigned long long>(driver.features()));
  return 0;
}
