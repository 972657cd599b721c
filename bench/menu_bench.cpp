// The cost of one menu frame: 54 voices with one-line details, at 80x24 and 300x100.
//
//   cmake --build build --target menu_bench && build/bench/menu_bench
//
// A frame is rebuilt after every key, so its time is part of every key's answer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
