#include "kernels.h"

#include <vector>

#include "kernels_x86.h"

namespace kirdeco::detail {

void map_scalar(const ByteMap& map, const unsigned char* in, unsigned char* out, std::size_t n) {
  const unsigned char* table = map.table();
  for (std::size_t i = 0; i < n; ++i) out[i] = table[in[i]];
}

std::size_t lines_scalar(const ByteMap& map, const unsigned char* in, std::size_t n,
                         unsigned char* out, bool after_cr) {
  const unsigned char* table = map.table();
  unsigned char* o = out;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = in[i];
    if (c == '\n' && !after_cr) *o++ = '\r';
    *o++ = table[c];
    after_cr = c == '\r';
  }
  return static_cast<std::size_t>(o - out);
}

namespace {

bool any_map(const ByteMap&) { return true; }
[[maybe_unused]] bool map_by_shifts(const ByteMap& map) { return map.by_shifts(); }
[[maybe_unused]] bool map_by_nibbles(const ByteMap& map) { return map.by_nibbles(); }

std::vector<Kernel> available() {
  std::vector<Kernel> forms{{"scalar", map_scalar, lines_scalar, any_map}};
#if KIRDECO_X86
  forms.push_back({"sse2", map_sse2, lines_sse2, map_by_shifts});
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    forms.push_back({"avx2-rows", map_avx2_rows, lines_avx2_rows, any_map});
    forms.push_back({"avx2", map_avx2, lines_avx2, map_by_shifts});
    forms.push_back({"avx2-nibbles", map_avx2_nibbles, lines_avx2_nibbles, map_by_nibbles});
  }
#endif
  return forms;
}

}  // namespace

std::span<const Kernel> kernels() {
  static const std::vector<Kernel> forms = available();
  return forms;
}

const Kernel& kernel_for(const ByteMap& map) {
  const std::span<const Kernel> forms = kernels();
  for (auto form = forms.rbegin(); form != forms.rend(); ++form)
    if (form->takes(map)) return *form;
  return forms.front();
}

}  // namespace kirdeco::detail
