// The streaming converter against the per-line reference, with blocks small enough that
// every boundary falls everywhere.

#include "kirdeco/line_recoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support.h"

using namespace std::string_literals;
using test::hex;

namespace {

// One row of the table: text goes through the streaming recoder in blocks of the given sizes and
// through the per-line reference, and expected is what both must give. The expected bytes are
// written out by hand, so an error shared by the two converters still shows.
struct Case {
  const char* what;
  std::string text;
  std::vector<std::size_t> blocks;
  std::string expected;
};

TEST(LineRecoder, Table) {
  // The block sizes choose where a boundary cuts the text. With {3}, "ab\r\ncd\r\n" is cut after
  // the CR, so the LF opens the next block and must not gain a second CR. With {2}, "ab\x1a"
  // leaves the 1A alone in the last block, and it must still be dropped as the final byte.
  const Case cases[] = {
      {"empty input", "", {4}, ""},
      {"CR LF lines", "ab\r\n\x80\r\n", {64}, "ab\r\n\xc0\r\n"},
      {"CR LF split across two blocks", "ab\r\ncd\r\n", {3}, "ab\r\ncd\r\n"},
      {"lone LF gains a CR", "a\nb\n", {1}, "a\r\nb\r\n"},
      {"LF at the start of a block after a CR", "a\r\nb", {2}, "a\r\nb\r\n"},
      {"lone CR is a byte", "a\rb\r\n", {2}, "a\rb\r\n"},
      {"CR at the end of the file", "ab\r", {3}, "ab\r\r\n"},
      {"CR at the end of a block, no LF after it", "a\rb", {2}, "a\rb\r\n"},
      {"last line without a line end", "\x80\x8f", {1}, "\xc0\xcf\r\n"},
      {"empty lines", "\r\n\n\r\n", {1}, "\r\n\r\n\r\n"},
      {"a block of only line ends", "a\r\n\r\n\r\n\r\nb", {1, 8}, "a\r\n\r\n\r\n\r\nb\r\n"},
      {"final 1A dropped", "ab\r\n\x1a", {5}, "ab\r\n"},
      {"final 1A at a block's end", "ab\x1a", {3}, "ab\r\n"},
      {"final 1A alone in a block", "ab\x1a", {2}, "ab\r\n"},
      {"final 1A after a CR", "ab\r\x1a", {3}, "ab\r\r\n"},
      {"only a 1A", "\x1a", {1}, ""},
      {"1A at a block's end followed by more",
       "a\x1a"
       "b",
       {2},
       "a\x1a"
       "b\r\n"},
      {"1A followed by a line end", "a\x1a\n", {2}, "a\x1a\r\n"},
      {"two 1A, the first is data", "\x1a\x1a", {1}, "\x1a\r\n"},
      {"00 bytes are data", "\0\r\n\0"s, {1}, "\0\r\n\0\r\n"s},
  };
  // The reference is checked here as well because the tests below have no expected bytes of their
  // own and compare against it alone.
  for (const Case& c : cases) {
    EXPECT_EQ(hex(test::recode_in_blocks(c.text, c.blocks, 1, 2)), hex(c.expected)) << c.what;
    EXPECT_EQ(hex(test::recode_by_lines(c.text, 1, 2)), hex(c.expected))
        << c.what << " (reference)";
  }
}

// A text recoded in two parts by two recoders, the second going on from the last byte of
// the first part: together, what one recoder gives of the whole.
TEST(LineRecoder, ResumesAfterTheLastByteOfTheTextBefore) {
  // first may not be empty, as its last byte is what the second recoder is told.
  struct Row {
    const char* what;
    std::string first, rest;
  };
  const Row rows[] = {
      {"after a CR, then an LF", "a\r", "\nb"}, {"after a CR, then a letter", "a\r", "\x80\r\n"},
      {"after a 1A, then data", "a\x1a", "b"},  {"after a 1A, then the final 1A", "a\x1a", "\x1a"},
      {"after an LF", "a\n", "\x80"},           {"after an LF, then the final 1A", "a\r\n", "\x1a"},
      {"after a letter", "a\x80", "\x81\n"},    {"after a letter, then an LF", "a\x80", "\n"},
  };
  for (const Row& row : rows) {
    // The buffer is reused by each call, so its bytes are appended to got before the next call
    // writes over them. The parts are at most three bytes long.
    unsigned char out[64];
    kirdeco::LineRecoder first(1, 2), rest(1, 2);
    // The first recoder is never finished: finishing it would end the text between the two parts.
    std::string got(reinterpret_cast<const char*>(out),
                    first.feed(reinterpret_cast<const unsigned char*>(row.first.data()),
                               row.first.size(), out));
    // This has to come before the feed. For "a\r" and "\nb" it tells the second recoder that a CR
    // went before, so the LF completes that pair and the result is "a\r\nb\r\n".
    rest.resume_after(static_cast<unsigned char>(row.first.back()));
    got.append(
        reinterpret_cast<const char*>(out),
        rest.feed(reinterpret_cast<const unsigned char*>(row.rest.data()), row.rest.size(), out));
    got.append(reinterpret_cast<const char*>(out), rest.finish(out));
    EXPECT_EQ(hex(got), hex(test::recode_by_lines(row.first + row.rest, 1, 2))) << row.what;
  }
}

TEST(LineRecoder, OneLineLongerThanManyBlocks) {
  // The first line has 10,000 letters before its CR LF, so many blocks pass with no line end in
  // them. The second line has none at all and must gain one at the finish.
  std::string text(10'000, '\xa0');
  text += "\r\n";
  text += std::string(5'000, '\xe0');
  EXPECT_EQ(test::recode_in_blocks(text, {7, 100, 1}, 1, 2), test::recode_by_lines(text, 1, 2));
}

TEST(LineRecoder, RandomTextsInRandomBlocksMatchTheReference) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  const char pool[] = "\r\n\n\x1a\x80\xa0\xe0\xf0 a";
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 399, so an empty text can occur. About a third of the bytes are
    // arbitrary, 00 included; the rest come from the pool, where LF stands twice among ten bytes.
    std::string text(rng() % 400, ' ');
    for (char& c : text)
      c = rng() % 3 == 0 ? static_cast<char>(rng()) : pool[rng() % (sizeof pool - 1)];
    // Tiny blocks cross every boundary; large ones reach the vector loops.
    const std::size_t largest[] = {5, 70, 300};
    std::vector<std::size_t> blocks(1 + rng() % 4);
    // Adding 1 keeps a block from being empty. Rounds take the three limits in turn.
    for (std::size_t& b : blocks) b = 1 + rng() % largest[round % 3];
    const int from = 1 + static_cast<int>(rng() % 6), to = 1 + static_cast<int>(rng() % 6);
    ASSERT_EQ(hex(test::recode_in_blocks(text, blocks, from, to)),
              hex(test::recode_by_lines(text, from, to)))
        << "text " << hex(text) << " codes " << from << " to " << to;
  }
}

}  // namespace
