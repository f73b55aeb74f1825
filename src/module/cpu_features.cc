/*
 * Finds out whether AVX2 and AVX-512 can be used and reports both flags to JavaScript. A flag
 * needs two agreeing answers: CPUID says that the processor has the instructions, and XCR0 that
 * the operating system saves their registers. Detection runs at load, and the export's own call
 * then costs one atomic load.
 */
#include "module/cpu_features.h"

#include <cpuid.h>

#include <atomic>
#include <cstdint>

namespace quillfen {

namespace {

struct CpuFeatures {
  bool avx2 = false;
  bool avx512 = false;
};

constexpr uint64_t kAvxStateMask = 0x6;              // XMM and YMM state
constexpr uint64_t kAvx512StateMask = 0xE6;          // plus opmask, ZMM0-15 upper and ZMM16-31
constexpr unsigned kOsxsaveBit = 1u << 27;           // CPUID.1:ECX
constexpr unsigned kAvx2Bit = 1u << 5;               // CPUID.(7,0):EBX
constexpr unsigned kAvx512FoundationBit = 1u << 16;  // CPUID.(7,0):EBX

uint64_t readXcr0() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<uint64_t>(high) << 32) | low;
}

CpuFeatures detect() {
  CpuFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  const unsigned highestLeaf = eax;
  if (highestLeaf == 0)
    return features;

  __cpuid(1, eax, ebx, ecx, edx);
  // XGETBV faults unless OSXSAVE is set, so without that bit XCR0 counts as 0 and both flags stay
  // false.
  const uint64_t xcr0 = (ecx & kOsxsaveBit) != 0 ? readXcr0() : 0;
  // All bits of a mask must be set: an XCR0 of 0x7 passes 0x6, but gives 0x6 under 0xE6 and so
  // rules out AVX-512.
  const bool avxState = (xcr0 & kAvxStateMask) == kAvxStateMask;
  const bool avx512State = (xcr0 & kAvx512StateMask) == kAvx512StateMask;

  if (highestLeaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    features.avx2 = (ebx & kAvx2Bit) != 0 && avxState;
    features.avx512 = (ebx & kAvx512FoundationBit) != 0 && avx512State;
  }
  return features;
}

// Process-wide, written once by the load-time initialiser below and only read afterwards.
CpuFeatures gFeatures;
std::atomic<bool> gDetected{false};

void ensureDetected() {
  if (gDetected.load(std::memory_order_acquire))
    return;
  gFeatures = detect();
  // Stored after the flags, so a thread whose acquire load sees true also sees them.
  gDetected.store(true, std::memory_order_release);
}

__attribute__((constructor)) void detectAtLoad() {
  ensureDetected();
}

}  // namespace

Napi::Value getCpuFeatures(const Napi::CallbackInfo& info) {
  ensureDetected();
  Napi::Env env = info.Env();
  Napi::Object report = Napi::Object::New(env);
  report.Set("avx2", Napi::Boolean::New(env, gFeatures.avx2));
  report.Set("avx512", Napi::Boolean::New(env, gFeatures.avx512));
  return report;
}

}  // namespace quillfen
