/* Bridges g++'s coverage instrumentation to the fuzzing engine's counters. g++ can only call
 * __sanitizer_cov_trace_pc() at every basic block, besides the comparison hooks. libFuzzer no
 * longer reads that hook, but it reads 8-bit counters a module registers: each call therefore
 * bumps a counter chosen by the pair of the previous and this block, which approximates edge
 * coverage. Our own mutation driver reads the same counters. This file is C so that the coverage
 * flags, which the fuzz build gives only to C++, do not instrument the bridge itself. */
#include <stddef.h>
#include <stdint.h>

#define KESTRUNE_COUNTERS (1u << 18)

/* libFuzzer's registration, absent under our own driver. */
__attribute__((weak)) void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

static uint8_t counters[KESTRUNE_COUNTERS] __attribute__((aligned(64)));
static __thread uintptr_t previous;

__attribute__((constructor)) static void register_counters(void) {
  if (__sanitizer_cov_8bit_counters_init)
    __sanitizer_cov_8bit_counters_init(counters, counters + KESTRUNE_COUNTERS);
}

uint8_t* kestrune_fuzz_counters(size_t* count) {
  *count = KESTRUNE_COUNTERS;
  return counters;
}

__attribute__((visibility("default"), no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  pc ^= pc >> 17;
  counters[(pc ^ previous) & (KESTRUNE_COUNTERS - 1)]++;
  previous = pc >> 1;
}

/* Comparison hooks: libFuzzer's own definitions replace these; under our own driver, and for the
 * floating comparisons libFuzzer has no use for, they do nothing. */
#define KESTRUNE_IGNORE_CMP(name, type)                                    \
  __attribute__((weak, visibility("default"))) void name(type a, type b) { \
    (void)a;                                                               \
    (void)b;                                                               \
  }
KESTRUNE_IGNORE_CMP(__sanitizer_cov_trace_cmp1, uint8_t)
KESTRUNE_IGNORE_CMP(__sanitizer_cov_trace_cmp2, uint16_t)
KESTRUNE_IGNORE_CMP(__sanitizer_cov_trace_cmp4, uint32_t)
KESTRUNE_IGNORE_CMP(__sanitizer_cov_trace_cmp8, uint64_t)
KESTRUNE_IGNORE_CMP(__sanitizer_cov_trace_const_cmp1, uint8_t)
KESTRUNE_IGNORE_CMP(__sanitizer_cov_trace_const_cmp2, uint16_t)
KESTRUNE_IGNORE_CMP(__sanitizer_cov_trace_const_cmp4, uint32_t)
KESTRUNE_IGNORE_CMP(__sanitizer_cov_trace_const_cmp8, uint64_t)
KESTRUNE_IGNORE_CMP(__sanitizer_cov_trace_cmpf, float)
KESTRUNE_IGNORE_CMP(__sanitizer_cov_trace_cmpd, double)

__attribute__((weak, visibility("default"))) void __sanitizer_cov_trace_switch(uint64_t value,
                                                                               void* cases) {
  (void)value;
  (void)cases;
}
