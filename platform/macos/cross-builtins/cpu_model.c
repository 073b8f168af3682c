// The processor model behind clang's __builtin_cpu_supports on x86-64, which a Mac's toolchain
// takes from clang's Darwin builtins library. Debian's clang has none for Darwin, so the cross
// build links this one. It fills the first feature word in clang 14's layout (bit n is feature n
// of its list) from CPUID leaves 1 and 7; vendor, type and the second word stay unknown.
#include <cpuid.h>
#include <stdbool.h>
#include <stdint.h>

struct ProcessorModel {
  unsigned int vendor;
  unsigned int type;
  unsigned int subtype;
  unsigned int features[1];
};
struct ProcessorModel __cpu_model;
unsigned int __cpu_features2;

enum {
  kCmov = 0,
  kMmx = 1,
  kPopcnt = 2,
  kSse = 3,
  kSse2 = 4,
  kSse3 = 5,
  kSsse3 = 6,
  kSse41 = 7,
  kSse42 = 8,
  kAvx = 9,
  kAvx2 = 10,
  kFma = 14,
  kAvx512f = 15,
  kBmi = 16,
  kBmi2 = 17,
};

static unsigned int Bit(bool present, unsigned int feature) {
  return present ? 1u << feature : 0u;
}

__attribute__((constructor(101))) int __cpu_indicator_init(void) {
  if (__cpu_model.features[0] != 0) return 0;
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return -1;
  // AVX state is usable only once the system saves it (XCR0 bits 1 and 2).
  bool avx_saved = false;
  if (ecx & bit_OSXSAVE) {
    uint32_t xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    avx_saved = (xcr0_low & 0x6) == 0x6;
  }
  unsigned int features =
      Bit(edx & bit_CMOV, kCmov) | Bit(edx & bit_MMX, kMmx) | Bit(ecx & bit_POPCNT, kPopcnt) |
      Bit(edx & bit_SSE, kSse) | Bit(edx & bit_SSE2, kSse2) | Bit(ecx & bit_SSE3, kSse3) |
      Bit(ecx & bit_SSSE3, kSsse3) | Bit(ecx & bit_SSE4_1, kSse41) | Bit(ecx & bit_SSE4_2, kSse42) |
      Bit(avx_saved && (ecx & bit_AVX), kAvx) | Bit(avx_saved && (ecx & bit_FMA), kFma);
  unsigned int leaf7_ebx = 0;
  if (__get_cpuid_count(7, 0, &eax, &leaf7_ebx, &ecx, &edx)) {
    // macOS saves the AVX-512 state from a thread's first AVX-512 instruction on, so its XCR0
    // bits say nothing beforehand (clang's own builtins trust the system here too).
    features |= Bit(avx_saved && (leaf7_ebx & bit_AVX2), kAvx2) |
                Bit(avx_saved && (leaf7_ebx & bit_AVX512F), kAvx512f) |
                Bit(leaf7_ebx & bit_BMI, kBmi) | Bit(leaf7_ebx & bit_BMI2, kBmi2);
  }
  __cpu_model.features[0] = features;
  return 0;
}
