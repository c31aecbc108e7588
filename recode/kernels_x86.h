#pragma once

// The x86-64 vector forms of the kernels; SSE2 is the baseline, AVX2 is asked for at run
// time. Every other processor has only the scalar form.

#if defined(__x86_64__) || defined(_M_X64)
#define KIRDECO_X86 1
#else
#define KIRDECO_X86 0
#endif

#if KIRDECO_X86
#include "kernels.h"

namespace kirdeco::detail {
void map_sse2(const ByteMap& map, const unsigned char* in, unsigned char* out, std::size_t n);
std::size_t lines_sse2(const ByteMap& map, const unsigned char* in, std::size_t n,
                       unsigned char* out, bool after_cr);
void map_avx2(const ByteMap& map, const unsigned char* in, unsigned char* out, std::size_t n);
std::size_t lines_avx2(const ByteMap& map, const unsigned char* in, std::size_t n,
                       unsigned char* out, bool after_cr);
void map_avx2_rows(const ByteMap& map, const unsigned char* in, unsigned char* out, std::size_t n);
std::size_t lines_avx2_rows(const ByteMap& map, const unsigned char* in, std::size_t n,
                            unsigned char* out, bool after_cr);
void map_avx2_nibbles(const ByteMap& map, const unsigned char* in, unsigned char* out,
                      std::size_t n);
std::size_t lines_avx2_nibbles(const ByteMap& map, const unsigned char* in, std::size_t n,
                               unsigned char* out, bool after_cr);
}  // namespace kirdeco::detail
#endif
