/* Bridges g++'s coverage instrumentation to libFuzzer's counters. g++ can only call
 * __sanitizer_cov_trace_pc() at every basic block (and the comparison hooks, which libFuzzer
 * takes as they are); libFuzzer no longer reads that hook, but it reads 8-bit counters a module
 * registers. Each call therefore bumps a counter chosen by the pair of the previous and this
 * block, which approximates edge coverage. This file is C so that the coverage flags, which the
 * fuzz build gives only to C++, do not instrument the bridge itself. */
#include <stddef.h>
#include <stdint.h>

#define KESTRUNE_COUNTERS (1u << 18)

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

static uint8_t counters[KESTRUNE_COUNTERS] __attribute__((aligned(64)));
static __thread uintptr_t previous;

__attribute__((constructor)) static void register_counters(void) {
  __sanitizer_cov_8bit_counters_init(counters, counters + KESTRUNE_COUNTERS);
}

__attribute__((visibility("default"))) void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  pc ^= pc >> 17;
  counters[(pc ^ previous) & (KESTRUNE_COUNTERS - 1)]++;
  previous = pc >> 1;
}

/* Floating comparisons: g++ reports them, libFuzzer has no use for them. */
__attribute__((visibility("default"))) void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
__attribute__((visibility("default"))) void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
