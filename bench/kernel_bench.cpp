// Bytes per second of the recoding kernels over 4 MiB of Russian CP866 text, varied and
// short-lined, generated once from a seed, beside memcpy of the same size. The text is long and
// varied enough that the branch predictor cannot learn it, as it would a repeated block.
// KIRDECO_FORM=<name> makes the maps use that one form, as in the library's tests.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels.h"
#include "kirdeco/byte_map.h"
#include "kirdeco/encodings.h"
#include "kirdeco/line_recoder.h"
#include "kirdeco/str_chdo.h"

namespace {

constexpr std::size_t size = 4 << 20;

// Words of CP866 letters with now and then an ASCII word, a number or a box-drawing
// rule, in lines of every length: empty, short, about 70 bytes, and paragraphs of a few
// hundred bytes on one line. Lines end with CR LF.
std::string russian_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const std::string letters = kirdeco::cyr_alphabet(1);
  std::string text;
  while (text.size() < n) {
    const unsigned kind = rng() % 20;
    const std::size_t length = kind == 0   ? 0
                               : kind < 4  ? 1 + rng() % 30
                               : kind < 18 ? 40 + rng() % 40
                                           : 100 + rng() % 400;
    for (std::size_t line = 0; line < length;) {
      std::size_t word = 1 + rng() % 12;
      const unsigned what = rng() % 40;
      for (std::size_t i = 0; i < word; ++i)
        text += what < 3    ? static_cast<char>('a' + rng() % 26)
                : what == 3 ? static_cast<char>('0' + rng() % 10)
                : what == 4 ? '\xc4'
                            : letters[rng() % letters.size()];
      const char* gap = rng() % 8 == 0 ? ", " : " ";
      text += gap;
      line += word + std::strlen(gap);
    }
    text += "\r\n";
  }
  text.resize(n);
  return text;
}

// Lines with the spread of real prose and verse: paragraphs of long lines ending in a
// shorter one, runs of short lines (verse, dialogue), and empty lines. 38 bytes a line on
// average, and about a fifth of 32-byte vectors hold two line ends or more, which the
// varied text above seldom has. Lines end with LF alone.
std::string short_lines_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const std::string letters = kirdeco::cyr_alphabet(1);
  std::string text;
  const auto line = [&](std::size_t length) {
    for (std::size_t k = 0; k < length; ++k)
      text += k % 7 == 6 ? ' ' : letters[rng() % letters.size()];
    text += '\n';
  };
  while (text.size() < n) {
    const unsigned kind = rng() % 100;
    if (kind < 43) {
      for (std::size_t k = 1 + rng() % 6; k > 0; --k) line(74 + rng() % 21);
      line(1 + rng() % 50);
    } else if (kind < 95) {
      for (std::size_t k = 2 + rng() % 7; k > 0; --k) line(3 + rng() % 20);
    } else {
      line(0);
    }
  }
  text.resize(n);
  return text;
}

const std::string& short_lines() {
  static const std::string text = short_lines_text(size, 1);
  return text;
}

const std::string& dos_text() {
  static const std::string text = russian_text(size, 1);
  return text;
}

// The same lines ended by LF alone, each of which gains a CR.
const std::string& unix_text() {
  static const std::string text = [] {
    std::string t = russian_text(size + size / 16, 1);
    std::erase(t, '\r');
    t.resize(size);
    return t;
  }();
  return text;
}

const unsigned char* bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

const kirdeco::detail::MapShape& shape_1_2() {
  static const kirdeco::detail::MapShape shape = [] {
    const kirdeco::ByteMap map(kirdeco::cyr_alphabet(2), kirdeco::cyr_alphabet(1));
    kirdeco::detail::Table table;
    for (int b = 0; b < 256; ++b) table[b] = map[static_cast<unsigned char>(b)];
    return kirdeco::detail::shape_of(table);
  }();
  return shape;
}

void bm_memcpy(benchmark::State& state) {
  std::vector<unsigned char> out(size);
  for (auto _ : state) {
    std::memcpy(out.data(), bytes(dos_text()), size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void map_pair(benchmark::State& state, int from, int to) {
  const kirdeco::ByteMap map(kirdeco::cyr_alphabet(to), kirdeco::cyr_alphabet(from));
  std::vector<unsigned char> out(size);
  for (auto _ : state) {
    map.apply(bytes(dos_text()), out.data(), size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void bm_map_1_2(benchmark::State& state) { map_pair(state, 1, 2); }
void bm_map_3_2(benchmark::State& state) { map_pair(state, 3, 2); }

// The program's pass: map and line ends together, through the streaming converter.
void lines_1_2(benchmark::State& state, const std::string& text) {
  kirdeco::LineRecoder recoder(1, 2);
  std::vector<unsigned char> out(kirdeco::LineRecoder::max_output(size));
  for (auto _ : state) {
    benchmark::DoNotOptimize(recoder.feed(bytes(text), size, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// What the short-lined text is made of: bytes a line, and the share of 32-byte vectors
// with two line ends or more.
void describe(benchmark::State& state, const std::string& text) {
  std::size_t crowded = 0;
  for (std::size_t i = 0; i + 32 <= text.size(); i += 32)
    crowded += std::count(text.begin() + i, text.begin() + i + 32, '\n') >= 2;
  state.counters["line_bytes"] =
      static_cast<double>(text.size()) / std::count(text.begin(), text.end(), '\n');
  state.counters["two_lfs"] = static_cast<double>(crowded) / (text.size() / 32);
}

void bm_fused_lines_1_2(benchmark::State& state) { lines_1_2(state, dos_text()); }
void bm_fused_lines_lf_1_2(benchmark::State& state) { lines_1_2(state, unix_text()); }
void bm_fused_lines_lf_short_1_2(benchmark::State& state) {
  lines_1_2(state, short_lines());
  describe(state, short_lines());
}

void bm_str_chdo_line(benchmark::State& state) {
  const std::string line = dos_text().substr(0, 70);
  for (auto _ : state) benchmark::DoNotOptimize(kirdeco::str_chdo(line, 1, 2));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

// Each form on its own, the scalar reference among them.
void map_1_2_form(benchmark::State& state, const kirdeco::detail::Form& form) {
  std::vector<unsigned char> out(size);
  for (auto _ : state) {
    form.map(shape_1_2(), bytes(dos_text()), out.data(), size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void lines_1_2_form(benchmark::State& state, const kirdeco::detail::Form& form,
                    const std::string& text) {
  std::vector<unsigned char> out(kirdeco::detail::lines_room(size));
  for (auto _ : state) {
    benchmark::DoNotOptimize(form.lines(shape_1_2(), bytes(text), size, out.data(), false));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void register_forms() {
  for (const kirdeco::detail::Form& form : kirdeco::detail::forms()) {
    if (!form.runs_here) continue;
    const std::string name = form.name;
    benchmark::RegisterBenchmark(("bm_map_1_2/" + name).c_str(), map_1_2_form, form);
    benchmark::RegisterBenchmark(("bm_fused_1_2/" + name).c_str(), lines_1_2_form, form,
                                 dos_text());
    benchmark::RegisterBenchmark(("bm_fused_lf_1_2/" + name).c_str(), lines_1_2_form, form,
                                 unix_text());
    benchmark::RegisterBenchmark(("bm_fused_lf_short_1_2/" + name).c_str(), lines_1_2_form, form,
                                 short_lines());
  }
}

}  // namespace

BENCHMARK(bm_memcpy);
BENCHMARK(bm_map_1_2);
BENCHMARK(bm_fused_lines_1_2);
BENCHMARK(bm_fused_lines_lf_1_2);
BENCHMARK(bm_fused_lines_lf_short_1_2);
BENCHMARK(bm_map_3_2);
BENCHMARK(bm_str_chdo_line);

int main(int argc, char** argv) {
  const char* form = std::getenv("KIRDECO_FORM");
  if (form != nullptr && !kirdeco::detail::use_only_form(form)) {
    std::fprintf(stderr, "KIRDECO_FORM=%s: no such form runs on this processor\n", form);
    return 1;
  }
  register_forms();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
