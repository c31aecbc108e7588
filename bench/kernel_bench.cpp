// Bytes per second of the recoding kernels over a 64 KiB block of Russian CP866 text with
// CR LF lines, beside memcpy of the same block.

#include <benchmark/benchmark.h>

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

constexpr std::size_t block = 64 * 1024;

// Lines of about 70 bytes: words of CP866 letters, now and then an ASCII word or number.
std::string russian_text(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  const std::string letters = kirdeco::cyr_alphabet(1);
  std::string text;
  std::size_t line = 0;
  while (text.size() < size) {
    const std::size_t word = 2 + rng() % 9;
    for (std::size_t i = 0; i < word; ++i)
      text +=
          rng() % 10 == 0 ? static_cast<char>('a' + rng() % 26) : letters[rng() % letters.size()];
    line += word + 1;
    if (line > 65) {
      text += "\r\n";
      line = 0;
    } else {
      text += rng() % 8 == 0 ? ", " : " ";
    }
  }
  text.resize(size);
  return text;
}

const std::string& text_block() {
  static const std::string text = russian_text(block, 1);
  return text;
}

const unsigned char* input() { return reinterpret_cast<const unsigned char*>(text_block().data()); }

void bm_memcpy(benchmark::State& state) {
  std::vector<unsigned char> out(block);
  for (auto _ : state) {
    std::memcpy(out.data(), input(), block);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

void map_pair(benchmark::State& state, int from, int to) {
  const kirdeco::ByteMap map(kirdeco::cyr_alphabet(to), kirdeco::cyr_alphabet(from));
  std::vector<unsigned char> out(block);
  for (auto _ : state) {
    map.apply(input(), out.data(), block);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

void bm_map_1_2(benchmark::State& state) { map_pair(state, 1, 2); }
void bm_map_3_2(benchmark::State& state) { map_pair(state, 3, 2); }

kirdeco::detail::MapShape shape_1_2() {
  const kirdeco::ByteMap map(kirdeco::cyr_alphabet(2), kirdeco::cyr_alphabet(1));
  kirdeco::detail::Table table;
  for (int b = 0; b < 256; ++b) table[b] = map[static_cast<unsigned char>(b)];
  return kirdeco::detail::shape_of(table);
}

// Each form of the kernel on its own, the scalar reference among them.
void map_1_2_form(benchmark::State& state, const kirdeco::detail::Kernel& kernel) {
  const kirdeco::detail::MapShape map = shape_1_2();
  std::vector<unsigned char> out(block);
  for (auto _ : state) {
    kernel.map(map, input(), out.data(), block);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

void fused_1_2_form(benchmark::State& state, const kirdeco::detail::Kernel& kernel) {
  const kirdeco::detail::MapShape map = shape_1_2();
  std::vector<unsigned char> out(kirdeco::detail::lines_room(block));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel.lines(map, input(), block, out.data(), false));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

const bool forms_registered = [] {
  for (const kirdeco::detail::Kernel& kernel : kirdeco::detail::kernels()) {
    if (!kernel.runs_here) continue;
    benchmark::RegisterBenchmark((std::string("bm_map_1_2/") + kernel.name).c_str(), map_1_2_form,
                                 kernel);
    benchmark::RegisterBenchmark((std::string("bm_fused_1_2/") + kernel.name).c_str(),
                                 fused_1_2_form, kernel);
  }
  return true;
}();

// The program's pass: map and line ends together, through the streaming converter.
void bm_fused_lines_1_2(benchmark::State& state) {
  kirdeco::LineRecoder recoder(1, 2);
  std::vector<unsigned char> out(kirdeco::LineRecoder::max_output(block));
  for (auto _ : state) {
    benchmark::DoNotOptimize(recoder.feed(input(), block, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

// The same with LF line ends, each of which gains a CR.
void bm_fused_lines_lf_1_2(benchmark::State& state) {
  std::string text = russian_text(block + block / 32, 1);
  std::erase(text, '\r');
  text.resize(block);
  kirdeco::LineRecoder recoder(1, 2);
  std::vector<unsigned char> out(kirdeco::LineRecoder::max_output(block));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        recoder.feed(reinterpret_cast<const unsigned char*>(text.data()), block, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

void bm_str_chdo_line(benchmark::State& state) {
  const std::string line = russian_text(70, 2);
  for (auto _ : state) benchmark::DoNotOptimize(kirdeco::str_chdo(line, 1, 2));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

}  // namespace

BENCHMARK(bm_memcpy);
BENCHMARK(bm_map_1_2);
BENCHMARK(bm_fused_lines_1_2);
BENCHMARK(bm_fused_lines_lf_1_2);
BENCHMARK(bm_map_3_2);
BENCHMARK(bm_str_chdo_line);
