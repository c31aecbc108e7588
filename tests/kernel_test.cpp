// Every vector form of the byte map and of the line pass against the scalar reference.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernels.h"
#include "kirdeco/byte_map.h"
#include "kirdeco/str_chdo.h"
#include "support.h"

using kirdeco::ByteMap;
using kirdeco::cyr_alphabet;
using kirdeco::detail::Kernel;

namespace {

ByteMap map_of(int from, int to) { return ByteMap(cyr_alphabet(to), cyr_alphabet(from)); }

// Pairs by nibbles and by one to three runs, the identity, four runs that touch both ends
// of the byte range, and KOI8-R's permutation; each form is tried on those it takes, and
// the line pass only on maps that leave CR and LF alone.
std::vector<ByteMap> maps() {
  std::vector<ByteMap> maps{map_of(1, 2), map_of(2, 1), map_of(1, 4), map_of(1, 6),
                            map_of(5, 2), map_of(5, 1), map_of(1, 1), map_of(3, 2)};
  maps.emplace_back(std::string("\x00\x01\xfe\xff\x90\x91\x40", 7),
                    std::string("\xfe\xff\x00\x01\x20\x21\x7f", 7));
  return maps;
}

const std::vector<unsigned char>& every_byte() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> b(256);
    for (int i = 0; i < 256; ++i) b[i] = static_cast<unsigned char>(i);
    return b;
  }();
  return bytes;
}

// Text with many line ends and letters, so that every branch of the line pass is taken.
std::vector<unsigned char> random_text(std::mt19937& rng, std::size_t n) {
  static const unsigned char pool[] = {'\r', '\n', '\n', '\r', 'a',  ' ',  0x80, 0x9f, 0xa0,
                                       0xaf, 0xb0, 0xdf, 0xe0, 0xef, 0xf0, 0xff, 0x00, 0x1a};
  std::vector<unsigned char> text(n);
  for (auto& c : text)
    c = rng() % 4 == 0 ? static_cast<unsigned char>(rng()) : pool[rng() % sizeof pool];
  return text;
}

std::string as_string(const std::vector<unsigned char>& v, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(v.data()), n);
}

TEST(ByteMap, FindsTheShapeOfThePairs) {
  EXPECT_TRUE(map_of(1, 2).by_nibbles());
  EXPECT_FALSE(map_of(5, 2).by_nibbles());  // я at DF stands apart
  EXPECT_TRUE(map_of(1, 2).by_shifts());
  EXPECT_EQ(map_of(1, 2).shift_count(), 2u);  // 80-AF gain 40, E0-EF gain 10
  EXPECT_TRUE(map_of(1, 1).by_shifts());
  EXPECT_EQ(map_of(1, 1).shift_count(), 0u);
  EXPECT_FALSE(map_of(3, 2).by_shifts());  // KOI8-R's rows are a permutation
}

TEST(Kernels, MapEveryByteAndEveryLength) {
  std::mt19937 rng(1);
  for (const Kernel& kernel : kirdeco::detail::kernels()) {
    for (const ByteMap& map : maps()) {
      if (!kernel.takes(map)) continue;
      std::vector<unsigned char> got(256), want(256);
      kernel.map(map, every_byte().data(), got.data(), 256);
      for (int b = 0; b < 256; ++b) want[b] = map[static_cast<unsigned char>(b)];
      ASSERT_EQ(test::hex(as_string(got, 256)), test::hex(as_string(want, 256))) << kernel.name;

      for (std::size_t n = 0; n <= 300; ++n) {
        const std::vector<unsigned char> text = random_text(rng, n);
        std::vector<unsigned char> out(n), in_place = text, ref(n);
        kernel.map(map, text.data(), out.data(), n);
        kernel.map(map, in_place.data(), in_place.data(), n);
        kirdeco::detail::map_scalar(map, text.data(), ref.data(), n);
        ASSERT_EQ(test::hex(as_string(out, n)), test::hex(as_string(ref, n)))
            << kernel.name << " n=" << n;
        ASSERT_EQ(in_place, ref) << kernel.name << " in place, n=" << n;
      }
    }
  }
}

TEST(Kernels, LinesEveryByteAndEveryLength) {
  std::mt19937 rng(2);
  for (const Kernel& kernel : kirdeco::detail::kernels()) {
    for (const ByteMap& map : maps()) {
      if (!kernel.takes(map) || map['\r'] != '\r' || map['\n'] != '\n') continue;
      for (const bool after_cr : {false, true}) {
        std::vector<std::vector<unsigned char>> texts{every_byte()};
        for (std::size_t n = 0; n <= 300; ++n) texts.push_back(random_text(rng, n));
        for (const auto& text : texts) {
          const std::size_t n = text.size();
          std::vector<unsigned char> out(kirdeco::detail::lines_room(n)), ref(2 * n);
          const std::size_t got = kernel.lines(map, text.data(), n, out.data(), after_cr);
          const std::size_t want =
              kirdeco::detail::lines_scalar(map, text.data(), n, ref.data(), after_cr);
          ASSERT_EQ(test::hex(as_string(out, got)), test::hex(as_string(ref, want)))
              << kernel.name << " n=" << n << " after_cr=" << after_cr;
        }
      }
    }
  }
}

TEST(Kernels, ScalarLinePassPutsACrBeforeEachLoneLf) {
  const ByteMap map = map_of(1, 2);
  const std::string text = "\n\r\n\n\r\r\na\x80\n";
  std::vector<unsigned char> out(2 * text.size());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = kirdeco::detail::lines_scalar(map, in, text.size(), out.data(), false);
  EXPECT_EQ(test::hex(as_string(out, n)), test::hex("\r\n\r\n\r\n\r\r\na\xc0\r\n"));
  n = kirdeco::detail::lines_scalar(map, in, 1, out.data(), true);  // the CR came before
  EXPECT_EQ(test::hex(as_string(out, n)), test::hex("\n"));
}

}  // namespace
