// Every form of the byte map and of the line pass against the scalar reference, one test
// per form compiled in; a form this processor cannot run is skipped by name.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kernels.h"
#include "kirdeco/byte_map.h"
#include "kirdeco/encodings.h"
#include "support.h"

using kirdeco::cyr_alphabet;
using kirdeco::detail::Form;
using kirdeco::detail::MapShape;

namespace {

MapShape shape_of(std::string_view target, std::string_view source) {
  const kirdeco::ByteMap map(target, source);
  kirdeco::detail::Table table;
  for (int b = 0; b < 256; ++b) table[b] = map[static_cast<unsigned char>(b)];
  return kirdeco::detail::shape_of(table);
}

MapShape map_of(int from, int to) { return shape_of(cyr_alphabet(to), cyr_alphabet(from)); }

// Pairs by nibbles and by one to three runs, the identity, four runs that touch both ends
// of the byte range, and KOI8-R's permutation; each form is tried on those it takes, and
// the line pass only on maps that leave CR and LF alone.
std::vector<MapShape> maps() {
  std::vector<MapShape> maps{map_of(1, 2), map_of(2, 1), map_of(1, 4), map_of(1, 6),
                             map_of(5, 2), map_of(5, 1), map_of(1, 1), map_of(3, 2)};
  maps.push_back(shape_of(std::string("\x00\x01\xfe\xff\x90\x91\x40", 7),
                          std::string("\xfe\xff\x00\x01\x20\x21\x7f", 7)));
  return maps;
}

bool keeps_line_ends(const MapShape& map) {
  constexpr unsigned char cr = '\r', lf = '\n';
  return map.table[cr] == cr && map.table[lf] == lf;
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

// Lines of letters ended by LF, CR LF or both in turn, of lengths around the vector
// widths, and now and then lines long enough that the line pass goes from its loop for
// Unix text back to the one for DOS text.
std::vector<unsigned char> lines_text(std::mt19937& rng, std::size_t n) {
  std::vector<unsigned char> text;
  const std::size_t longest = rng() % 4 == 0 ? 1500 : 1 + rng() % 100;
  const unsigned mix = rng() % 3;  // LF only, CR LF only, either
  while (text.size() < n) {
    for (std::size_t k = rng() % longest; k > 0; --k) text.push_back(0x80 + rng() % 0x70);
    if (mix == 1 || (mix == 2 && rng() % 2 == 0)) text.push_back('\r');
    text.push_back('\n');
  }
  text.resize(n);
  return text;
}

std::string as_string(const std::vector<unsigned char>& v, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(v.data()), n);
}

std::string as_string(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

TEST(MapShape, FindsTheShapeOfThePairs) {
  EXPECT_TRUE(map_of(1, 2).by_nibbles);
  EXPECT_FALSE(map_of(5, 2).by_nibbles);  // я at DF stands apart
  EXPECT_TRUE(map_of(1, 2).by_runs);
  EXPECT_EQ(map_of(1, 2).run_count, 2u);  // 80-AF gain 40, E0-EF gain 10
  EXPECT_TRUE(map_of(1, 1).by_runs);
  EXPECT_EQ(map_of(1, 1).run_count, 0u);
  EXPECT_FALSE(map_of(3, 2).by_runs);  // KOI8-R's rows are a permutation
  EXPECT_TRUE(map_of(3, 2).keeps_ascii);
  EXPECT_FALSE(maps().back().keeps_ascii);  // 00, 01, 20, 21 and 7F move
}

const Form* form_named(std::string_view name) {
  for (const Form& form : kirdeco::detail::forms())
    if (form.name == name) return &form;
  return nullptr;
}

// The machines the choice is tried on, each by the forms it runs: whatever this processor
// has, a copy of forms() that runs those alone. A machine whose forms are not compiled in
// for this processor is skipped by name.
struct Machine {
  const char* name;
  std::vector<std::string> runs;
};

const Machine machines[] = {
    {"scalar", {"scalar"}},  // every processor but x86-64's and arm64's
    {"sse2", {"scalar", "sse2"}},
    {"avx2", {"scalar", "sse2", "avx2-rows", "avx2", "avx2-nibbles"}},
    {"avx512", {"scalar", "sse2", "avx2-rows", "avx2", "avx2-nibbles", "avx512"}},
    {"neon", {"scalar", "neon-table", "neon", "neon-nibbles"}},
};

class FormFor : public testing::TestWithParam<std::size_t> {};  // an index in machines

// For each shape of map, the form each machine chooses (in the order of `machines`).
TEST_P(FormFor, ChoosesTheFastestFormThatTakesTheMap) {
  const Machine& machine = machines[GetParam()];
  std::vector<Form> forms(kirdeco::detail::forms().begin(), kirdeco::detail::forms().end());
  std::string missing;
  for (const std::string& name : machine.runs)
    if (form_named(name) == nullptr) missing += " " + name;
  if (!missing.empty())
    GTEST_SKIP() << "machine " << machine.name
                 << ": not compiled in for this processor:" << missing;
  for (Form& form : forms)
    form.runs_here = std::ranges::find(machine.runs, form.name) != machine.runs.end();

  std::array<unsigned char, 256> swapped_line_ends, reversed;
  for (int b = 0; b < 256; ++b) {
    swapped_line_ends[b] = static_cast<unsigned char>(b == '\r' ? '\n' : b == '\n' ? '\r' : b);
    reversed[b] = static_cast<unsigned char>(255 - b);
  }
  struct Row {
    const char* what;
    MapShape map;
    const char* chosen[std::size(machines)];
  };
  const Row rows[] = {
      {"1 to 2, by nibbles and by runs",
       map_of(1, 2),
       {"scalar", "sse2", "avx2-nibbles", "avx512", "neon-nibbles"}},
      {"the identity, by nibbles and by no run",
       map_of(1, 1),
       {"scalar", "sse2", "avx2-nibbles", "avx512", "neon-nibbles"}},
      {"5 to 2, by runs", map_of(5, 2), {"scalar", "sse2", "avx2", "avx512", "neon"}},
      {"3 to 2, a permutation of rows",
       map_of(3, 2),
       {"scalar", "scalar", "avx2-rows", "avx512", "neon-table"}},
      {"four runs that move bytes below 80",
       maps().back(),
       {"scalar", "sse2", "avx2", "avx512", "neon"}},
      {"CR and LF swapped",
       kirdeco::detail::shape_of(swapped_line_ends),
       {"scalar", "sse2", "avx2", "avx512", "neon"}},
      {"every byte moved, by no shape",
       kirdeco::detail::shape_of(reversed),
       {"scalar", "scalar", "avx2-rows", "avx512", "neon-table"}},
  };
  for (const Row& row : rows) {
    const Form& chosen = kirdeco::detail::choose_form(forms, row.map);
    EXPECT_STREQ(chosen.name, row.chosen[GetParam()]) << row.what;
    EXPECT_TRUE(chosen.runs_here && chosen.takes(row.map)) << row.what << ": " << chosen.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, FormFor, testing::Range<std::size_t>(0, std::size(machines)),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return std::string(machines[info.param].name);
                         });

// This processor runs the forms of one of the machines above that the compiler's target can
// be (x86-64 has SSE2 at least, arm64 NEON, which are always there; any other processor
// the scalar form alone), and the public path chooses from forms() as they run here.
TEST(FormForThisProcessor, IsOneOfTheMachines) {
#if defined(__x86_64__)
  const std::vector<std::string> can_be{"sse2", "avx2", "avx512"};
#elif defined(__aarch64__)
  const std::vector<std::string> can_be{"neon"};
#else
  const std::vector<std::string> can_be{"scalar"};
#endif
  std::vector<std::string> runs;
  for (const Form& form : kirdeco::detail::forms())
    if (form.runs_here) runs.push_back(form.name);
  EXPECT_TRUE(std::ranges::any_of(machines,
                                  [&](const Machine& m) {
                                    return m.runs == runs &&
                                           std::ranges::find(can_be, m.name) != can_be.end();
                                  }))
      << "forms that run here:" << testing::PrintToString(runs);
}

TEST(FormForThisProcessor, ChoosesFromForms) {
  if (std::getenv("KIRDECO_FORM") != nullptr) GTEST_SKIP() << "KIRDECO_FORM chooses the form";
  for (const MapShape& map : maps())
    EXPECT_EQ(&kirdeco::detail::form_for(map),
              &kirdeco::detail::choose_form(kirdeco::detail::forms(), map));
}

TEST(UseOnlyForm, RefusesAFormThatIsNotThere) {
  EXPECT_FALSE(kirdeco::detail::use_only_form("no such form"));
}

// Parameterised by the name of each form compiled in.
class OneForm : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    form_ = form_named(GetParam());
    ASSERT_NE(form_, nullptr);
    if (!form_->runs_here)
      GTEST_SKIP() << "form " << GetParam() << ": this processor cannot run it";
  }
  const Form& form() const { return *form_; }

 private:
  const Form* form_ = nullptr;
};

TEST_P(OneForm, MapsEveryByteAndEveryLength) {
  std::mt19937 rng(1);
  for (const MapShape& map : maps()) {
    if (!form().takes(map)) continue;
    std::vector<unsigned char> got(256), want(256);
    form().map(map, every_byte().data(), got.data(), 256);
    for (int b = 0; b < 256; ++b) want[b] = map.table[b];
    ASSERT_EQ(test::hex(as_string(got, 256)), test::hex(as_string(want, 256)));

    for (std::size_t n = 0; n <= 300; ++n) {
      const std::vector<unsigned char> text = random_text(rng, n);
      std::vector<unsigned char> out(n), in_place = text, ref(n);
      form().map(map, text.data(), out.data(), n);
      form().map(map, in_place.data(), in_place.data(), n);
      kirdeco::detail::map_scalar(map, text.data(), ref.data(), n);
      ASSERT_EQ(test::hex(as_string(out, n)), test::hex(as_string(ref, n))) << "n=" << n;
      ASSERT_EQ(in_place, ref) << "in place, n=" << n;
    }
  }
}

TEST_P(OneForm, LinePassEveryByteAndEveryLength) {
  std::mt19937 rng(2);
  for (const MapShape& map : maps()) {
    if (!form().takes(map) || !keeps_line_ends(map)) continue;
    for (const bool after_cr : {false, true}) {
      std::vector<std::vector<unsigned char>> texts{every_byte()};
      for (std::size_t n = 0; n <= 300; ++n) texts.push_back(random_text(rng, n));
      for (std::size_t n = 0; n <= 300; ++n) texts.push_back(lines_text(rng, n));
      for (const auto& text : texts) {
        const std::size_t n = text.size();
        // Exactly the room promised, so that a sanitizer sees a write past it.
        std::vector<unsigned char> out(kirdeco::detail::lines_room(n)), ref(2 * n);
        const std::size_t got = form().lines(map, text.data(), n, out.data(), after_cr);
        const std::size_t want =
            kirdeco::detail::lines_scalar(map, text.data(), n, ref.data(), after_cr);
        ASSERT_EQ(test::hex(as_string(out, got)), test::hex(as_string(ref, want)))
            << "n=" << n << " after_cr=" << after_cr << " text " << test::hex(as_string(text, n));
      }
    }
  }
}

// A text cut into pieces, the byte before each piece telling whether it follows a CR, as
// the streaming converter cuts it.
TEST_P(OneForm, LinePassAcrossBlockEdges) {
  std::mt19937 rng(3);
  for (const MapShape& map : maps()) {
    if (!form().takes(map) || !keeps_line_ends(map)) continue;
    for (int round = 0; round < 200; ++round) {
      const std::vector<unsigned char> text =
          round % 2 ? random_text(rng, rng() % 4000) : lines_text(rng, rng() % 4000);
      std::vector<unsigned char> ref(2 * text.size());
      ref.resize(kirdeco::detail::lines_scalar(map, text.data(), text.size(), ref.data(), false));
      std::string got;
      for (std::size_t pos = 0, n; pos < text.size(); pos += n) {
        n = std::min<std::size_t>(1 + rng() % (round % 3 == 0 ? 3000 : 300), text.size() - pos);
        std::vector<unsigned char> out(kirdeco::detail::lines_room(n));
        const bool after_cr = pos > 0 && text[pos - 1] == '\r';
        got += as_string(out.data(), form().lines(map, text.data() + pos, n, out.data(), after_cr));
      }
      ASSERT_EQ(test::hex(got), test::hex(as_string(ref, ref.size())))
          << "text " << test::hex(as_string(text, text.size()));
    }
  }
}

std::vector<std::string> every_form() {
  std::vector<std::string> names;
  for (const Form& form : kirdeco::detail::forms()) names.push_back(form.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Forms, OneForm, testing::ValuesIn(every_form()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST(ScalarForm, LinePassPutsACrBeforeEachLoneLf) {
  const MapShape map = map_of(1, 2);
  const std::string text = "\n\r\n\n\r\r\na\x80\n";
  std::vector<unsigned char> out(2 * text.size());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = kirdeco::detail::lines_scalar(map, in, text.size(), out.data(), false);
  EXPECT_EQ(test::hex(as_string(out, n)), test::hex("\r\n\r\n\r\n\r\r\na\xc0\r\n"));
  n = kirdeco::detail::lines_scalar(map, in, 1, out.data(), true);  // the CR came before
  EXPECT_EQ(test::hex(as_string(out, n)), test::hex("\n"));
}

}  // namespace
