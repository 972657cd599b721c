// The cost of one menu frame: 54 voices with one-line details, at 80x24 and 300x100.
//
//   cmake --build build --target menu_bench && build/bench/menu_bench
//
// A frame is rebuilt after every key, so its time is part of every key's answer.
// BM_KeyToFrame runs `select` in a child on a pseudo-terminal and times one key ("j") written to
// the master until the complete next frame (its footer) has been read back: once with the frames
// written through a descriptor of the terminal's own, once through standard output as it is, the
// way taken where the terminal cannot be opened again (another user's).
// BM_KeyToFramePreview does the same for the voice menu's preview form: each Space alternately
// starts a sample (a stand-in synthesis child that never finishes) and stops it, and the time
// runs until the frame with the new message is complete.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/scope_guard.hpp"
#include "base/terminal.hpp"
#include "setup/menu/voice_preview.hpp"
#include "setup/menu/wizard.hpp"

namespace {

using namespace kestrune;

std::vector<setup::wizard::MenuItem> voices() {
  std::vector<setup::wizard::MenuItem> items;
  for (int i = 0; i < 54; ++i)
    items.push_back(setup::wizard::MenuItem::available_item(
        "Voice " + std::to_string(i), "Speaker ID " + std::to_string(i) + " for Supertonic 3"));
  return items;
}

void BM_Frame(benchmark::State& state) {
  const std::vector<setup::wizard::MenuItem> items = voices();
  const terminal::Size size{static_cast<unsigned>(state.range(0)),
                            static_cast<unsigned>(state.range(1))};
  const setup::wizard::MenuState selected{27};
  for (auto _ : state) {
    std::string frame = setup::wizard::build_frame(
        size, "Kestrune voice", "Space play/stop sample \u00b7 Enter choose voice", items,
        selected);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_Frame)->Args({80, 24})->Args({300, 100})->Unit(benchmark::kMicrosecond);

// Reads from `fd` until `marker` arrived, after `first` when given (or two seconds passed).
bool read_until(int fd, std::string_view marker, std::string_view first = {}) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[8192];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    const size_t from = first.empty() ? 0 : seen.find(first);
    if (from != std::string::npos && seen.find(marker, from) != std::string::npos) return true;
  }
  return false;
}

// Runs `menu` in a child on an 80x24 pseudo-terminal, the child's exit status saying whether it
// chose; gives the child's pid (negative when it could not start) and the master side.
template <typename Menu>
pid_t on_terminal(int& master, Menu menu) {
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) _exit(menu() ? 0 : 1);
  return pid;
}

// The select menu with its frames written to standard output as it is, a blocking descriptor
// shared with others, as where standard output cannot be opened again.
bool select_on_standard_output() {
  Result<std::unique_ptr<terminal::StopSignals>> stops = terminal::StopSignals::watch();
  if (!stops) return false;
  Result<terminal::RawMode> raw = terminal::RawMode::enable();
  Result<terminal::ResizeWatch> resize = terminal::ResizeWatch::start();
  if (!raw || !resize) return false;
  setup::wizard::TerminalIo io(resize->fd(), terminal::Output(STDOUT_FILENO, stops->get()),
                               stops->get());
  return bool(
      setup::wizard::run_select(io, "Kestrune voice", "Space play/stop sample", voices(), 0));
}

// fallback:0 is the menu as `select` draws it, through a descriptor of the terminal's own;
// fallback:1 the same menu through standard output as it is.
void BM_KeyToFrame(benchmark::State& state) {
  int master = -1;
  const bool fallback = state.range(0) != 0;
  const pid_t pid = on_terminal(master, [fallback] {
    if (fallback) return select_on_standard_output();
    return bool(setup::wizard::select("Kestrune voice", "Space play/stop sample", voices(), 0));
  });
  if (pid < 0 || !read_until(master, "Esc cancel")) {
    state.SkipWithError("no first frame");
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(master);
    }
    return;
  }
  for (auto _ : state) {
    if (write(master, "j", 1) != 1 || !read_until(master, "Esc cancel")) {
      state.SkipWithError("no frame after a key");
      break;
    }
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
}
BENCHMARK(BM_KeyToFrame)
    ->ArgName("fallback")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_KeyToFramePreview(benchmark::State& state) {
  namespace fs = std::filesystem;
  char templ[] = "/tmp/kestrune-menu-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const fs::path dir = templ;
  // Removed on every way out, a skipped run's included.
  const ScopeGuard remove_dir([&dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  {
    std::ofstream script(dir / "synthesis");
    script << "#!/bin/sh\nexec sleep 600\n";
  }
  fs::permissions(dir / "synthesis", fs::perms::owner_all);
  int master = -1;
  const pid_t pid = on_terminal(master, [&dir] {
    paths::AppPaths paths{dir / "config.toml", dir / "data", dir / "cache", dir / "state",
                          dir / "run"};
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 54; ++i) ids.push_back(i);
    voice_preview::Hooks hooks;
    hooks.executable = dir / "synthesis";
    voice_preview::VoicePreview preview(config::Config{}, paths, ids, true, hooks);
    return bool(setup::wizard::select_with_preview("Kestrune voice", "Space play/stop sample",
                                                   voices(), 0, preview));
  });
  if (pid < 0 || !read_until(master, "Esc cancel")) {
    state.SkipWithError("no first frame");
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(master);
    }
    return;
  }
  bool running = false;
  for (auto _ : state) {
    const std::string_view message =
        running ? "Sample stopped \u00b7 Space to replay" : "Preparing sample \u00b7 Space to stop";
    if (write(master, " ", 1) != 1 || !read_until(master, "Esc cancel", message)) {
      state.SkipWithError("no frame after Space");
      break;
    }
    running = !running;
  }
  // Esc stops the sample and ends the menu; the child then exits by itself.
  if (write(master, "\x1b", 1) == 1) read_until(master, "\x1b[?1049l");
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
}
BENCHMARK(BM_KeyToFramePreview)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
