// Reads CPUID and XGETBV directly: no runtime helper decides the build for us.
#include "host/processor_features.h"

#include <cpuid.h>

#include <cstdint>

namespace voxelwater {
namespace {

bool Bit(uint32_t _register, int _bit) { return (_register >> _bit & 1) != 0; }

uint64_t ReadXcr0() {
  uint32_t low, high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return uint64_t{high} << 32 | low;
}

}  // namespace

bool ProcessorSupportsWideBuild() {
  uint32_t eax, ebx, ecx, edx;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  bool leaf1 = Bit(edx, 26) /* SSE2 */ && Bit(ecx, 0) /* SSE3 */ && Bit(ecx, 12) /* FMA */ &&
               Bit(ecx, 19) /* SSE4.1 */ && Bit(ecx, 20) /* SSE4.2 */ && Bit(ecx, 23) /* POPCNT */ &&
               Bit(ecx, 27) /* OSXSAVE */ && Bit(ecx, 28) /* AVX */ && Bit(ecx, 29) /* F16C */;
  if (!leaf1) return false;
  // The operating system must save the SSE and AVX register state.
  if ((ReadXcr0() & 0x6) != 0x6) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return Bit(ebx, 5) /* AVX2 */;
}

}  // namespace voxelwater
