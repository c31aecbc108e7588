#include "kernels.h"

#include <vector>

#ifdef KIRDECO_X86
#include "kernels_x86.h"
// glibc's header is C: clang takes its _Bool only there, so clang builds ask the processor.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif
#endif
#ifdef KIRDECO_NEON
#include "kernels_neon.h"
#endif

namespace kirdeco::detail {

void map_scalar(const MapShape& map, const unsigned char* in, unsigned char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = map.table[in[i]];
}

std::size_t lines_scalar(const MapShape& map, const unsigned char* in, std::size_t n,
                         unsigned char* out, bool after_cr) {
  unsigned char* o = out;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = in[i];
    if (c == '\n' && !after_cr) *o++ = '\r';
    *o++ = map.table[c];
    after_cr = c == '\r';
  }
  return static_cast<std::size_t>(o - out);
}

namespace {

#ifdef KIRDECO_X86
// What the vector forms need of the processor: AVX2 with POPCNT, and for the AVX-512 line
// pass F, BW, VBMI, VBMI2 and BMI2. That pass needs PDEP and PEXT, which AMD's processors
// before Zen 3 run in microcode, slowly; every AMD processor with VBMI2 is Zen 4 or later,
// so asking for it leaves those out. The C library has asked the processor already (asking
// it again costs a virtual machine's exits, a tenth of a small file's run); like the
// compiler's runtime, it reports AVX and AVX-512 only where the system saves their registers.
struct X86Features {
  bool avx2;
  bool avx512;
};

X86Features x86_features() {
#ifdef CPU_FEATURE_ACTIVE
  const bool avx2 = CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(POPCNT);
  return {avx2, avx2 && CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
                    CPU_FEATURE_ACTIVE(AVX512_VBMI) && CPU_FEATURE_ACTIVE(AVX512_VBMI2) &&
                    CPU_FEATURE_ACTIVE(BMI2)};
#else
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return {avx2, avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                    __builtin_cpu_supports("bmi2")};
#endif
}
#endif

bool any_map(const MapShape&) { return true; }
[[maybe_unused]] bool map_by_runs(const MapShape& map) { return map.by_runs; }
[[maybe_unused]] bool map_by_nibbles(const MapShape& map) { return map.by_nibbles; }

std::vector<Form> compiled_in() {
  std::vector<Form> forms{{"scalar", map_scalar, lines_scalar, any_map, true}};
#ifdef KIRDECO_X86
  forms.push_back({"sse2", map_sse2, lines_sse2, map_by_runs, true});
  const auto [avx2, avx512] = x86_features();
  forms.push_back({"avx2-rows", map_avx2_rows, lines_avx2_rows, any_map, avx2});
  forms.push_back({"avx2", map_avx2, lines_avx2, map_by_runs, avx2});
  forms.push_back({"avx2-nibbles", map_avx2_nibbles, lines_avx2_nibbles, map_by_nibbles, avx2});
  forms.push_back({"avx512", map_avx512, lines_avx512, any_map, avx512});
#endif
#ifdef KIRDECO_NEON
  forms.push_back({"neon-table", map_neon_table, lines_neon_table, any_map, true});
  forms.push_back({"neon", map_neon, lines_neon, map_by_runs, true});
  forms.push_back({"neon-nibbles", map_neon_nibbles, lines_neon_nibbles, map_by_nibbles, true});
#endif
  return forms;
}

const Form* only_form = nullptr;

}  // namespace

std::span<const Form> forms() {
  static const std::vector<Form> all = compiled_in();
  return all;
}

const Form& choose_form(std::span<const Form> forms, const MapShape& map) {
  for (auto form = forms.rbegin(); form != forms.rend(); ++form)
    if (form->runs_here && form->takes(map)) return *form;
  return forms.front();
}

const Form& form_for(const MapShape& map) {
  if (only_form != nullptr) return only_form->takes(map) ? *only_form : forms().front();
  return choose_form(forms(), map);
}

bool use_only_form(std::string_view name) {
  for (const Form& form : forms()) {
    if (form.runs_here && form.name == name) {
      only_form = &form;
      return true;
    }
  }
  return false;
}

}  // namespace kirdeco::detail
