// The conversion's threads in process: texts with every kind of line end at and across
// every block edge, read whole, a byte at a time or in short pieces, from anywhere or from
// start to end, on one processor and on several, each output against the line reference;
// and tiny blocks claimed by many threads at once, each read by one of them only.

#include "convert/convert.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support.h"

using test::hex;

namespace {

// How a source hands its bytes over: as many as asked, one at a time, or by turns as many
// and a third as many.
enum class Pieces { whole, single, alternating };

class TestSource : public Source {
 public:
  TestSource(const std::string& text, Pieces pieces, bool anywhere)
      : text_(text), pieces_(pieces), anywhere_(anywhere) {}

  std::size_t read(unsigned char* buffer, std::size_t n) override {
    const std::size_t got = read_at(position_, buffer, n);
    position_ += got;
    return got;
  }
  std::optional<std::uint64_t> size() const override {
    if (!anywhere_) return std::nullopt;
    return text_.size();
  }
  std::size_t read_at(std::uint64_t offset, unsigned char* buffer, std::size_t n) override {
    if (offset >= text_.size()) return 0;
    n = std::min<std::size_t>(piece(n), text_.size() - offset);
    std::memcpy(buffer, text_.data() + offset, n);
    return n;
  }

 private:
  std::size_t piece(std::size_t n) {
    switch (pieces_) {
      case Pieces::whole:
        return n;
      case Pieces::single:
        return 1;
      case Pieces::alternating:
        return calls_.fetch_add(1) % 2 == 0 ? n : std::max<std::size_t>(1, n / 3);
    }
    return n;
  }

  const std::string& text_;
  const Pieces pieces_;
  const bool anywhere_;
  std::uint64_t position_ = 0;
  std::atomic<unsigned> calls_{0};
};

// Reads a text from anywhere, as a file is read, and counts how often each of its bytes was
// read, from any thread.
class CountingSource : public Source {
 public:
  explicit CountingSource(const std::string& text) : text_(text), reads_(text.size()) {}

  std::size_t read(unsigned char*, std::size_t) override {
    ADD_FAILURE() << "a source with a size is read from start to end";
    return 0;
  }
  std::optional<std::uint64_t> size() const override { return text_.size(); }
  std::size_t read_at(std::uint64_t offset, unsigned char* buffer, std::size_t n) override {
    if (offset >= text_.size()) return 0;
    n = std::min<std::size_t>(n, text_.size() - offset);
    std::memcpy(buffer, text_.data() + offset, n);
    for (std::size_t i = 0; i < n; ++i) reads_[offset + i].fetch_add(1, std::memory_order_relaxed);
    return n;
  }

  // The first byte read other than once, or other than twice where it ends a block of
  // `block` bytes and is read again as the byte before the next; nothing when there is none.
  std::optional<std::string> misread(std::size_t block) const {
    for (std::size_t i = 0; i < reads_.size(); ++i) {
      const unsigned expected = (i + 1) % block == 0 ? 2 : 1;
      const unsigned got = reads_[i].load(std::memory_order_relaxed);
      if (got != expected)
        return "byte " + std::to_string(i) + " read " + std::to_string(got) + " times, not " +
               std::to_string(expected);
    }
    return std::nullopt;
  }

 private:
  const std::string& text_;
  std::vector<std::atomic<unsigned>> reads_;
};

// A file that holds more than its size says, and counts its reads.
class ReadCountingSource : public Source {
 public:
  ReadCountingSource(const std::string& text, std::uint64_t said) : text_(text), said_(said) {}

  std::size_t read(unsigned char*, std::size_t) override {
    ADD_FAILURE() << "a source with a size is read from start to end";
    return 0;
  }
  std::optional<std::uint64_t> size() const override { return said_; }
  std::size_t read_at(std::uint64_t offset, unsigned char* buffer, std::size_t n) override {
    ++reads_;
    if (offset >= text_.size()) return 0;
    n = std::min<std::size_t>(n, text_.size() - offset);
    std::memcpy(buffer, text_.data() + offset, n);
    return n;
  }
  std::size_t reads() const { return reads_; }

 private:
  const std::string& text_;
  const std::uint64_t said_;
  std::atomic<std::size_t> reads_{0};
};

// Keeps what is written in order, and notes a write that begins before the one before it
// has ended.
class TestSink : public Sink {
 public:
  void reserve(std::uint64_t) override {}
  void write(const unsigned char* data, std::size_t n) override {
    if (busy_.exchange(true)) overlapped_ = true;
    std::this_thread::yield();  // room for another thread to come in
    text_.append(reinterpret_cast<const char*>(data), n);
    ends_.push_back(text_.size());
    busy_.store(false);
  }
  const std::string& text() const { return text_; }
  // Where each write ended, in the output.
  const std::vector<std::size_t>& ends() const { return ends_; }
  bool overlapped() const { return overlapped_; }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false};
};

// Ends the test run when no conversion has ended for a while: a thread that waits for a
// turn no one will pass it.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void started(std::string what) {
    const std::lock_guard lock(mutex_);
    what_ = std::move(what);
    ++count_;
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      const unsigned seen = count_;
      if (!changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return done_ || count_ != seen; })) {
        std::fprintf(stderr, "no conversion has ended in 20 s, so a thread waits for good: %s\n",
                     what_.c_str());
        std::_Exit(1);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string what_;
  unsigned count_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// The test's thread, and the threads it starts, on the processors of `set` only.
class Affinity {
 public:
  explicit Affinity(bool one) {
    sched_getaffinity(0, sizeof all_, &all_);
    if (!one) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &all_)) {
        CPU_SET(i, &set);
        break;
      }
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Affinity() { sched_setaffinity(0, sizeof all_, &all_); }

 private:
  cpu_set_t all_;
};

// Lines of letters, ASCII and other bytes, `size` long, with `end` at every block edge
// shifted by `shift` and at its end too.
std::string text_with(std::size_t size, std::size_t block, const std::string& end, int shift) {
  const std::string pool = "\x80\x8f\xa0\xaf\xe0\xef\xf0\xb0  abc,.19\r\n";
  std::string text;
  unsigned seed = 866;
  while (text.size() < size) {
    seed = seed * 1103515245 + 12345;
    text += pool[(seed >> 16) % pool.size()];
  }
  for (std::size_t edge = block; edge + shift + end.size() <= size; edge += block)
    if (static_cast<std::ptrdiff_t>(edge) + shift >= 0) text.replace(edge + shift, end.size(), end);
  return text + end;
}

// What differs first, for a failure message.
std::string first_difference(const std::string& got, const std::string& expected) {
  const auto diff = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  const std::size_t at = static_cast<std::size_t>(diff.first - got.begin());
  const std::size_t from = at < 8 ? 0 : at - 8;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) +
         ", first difference at byte " + std::to_string(at) + ": " + hex(got.substr(from, 24)) +
         " for " + hex(expected.substr(from, 24));
}

struct Threads {
  const char* what;
  bool one_processor;  // affinity
  unsigned threads;
};

TEST(Convert, EveryLineEndAtEveryBlockEdgeMatchesTheLineReference) {
  const Threads runs[] = {
      {"one thread on one processor", true, 1},
      {"three threads on one processor", true, 3},
      {"three threads on every processor", false, 3},
  };
  const std::size_t block_sizes[] = {1, 2, 3, 64, 65, block_size};
  const std::string ends[] = {"", "\x1a", "\r", "\n", "\r\n"};
  Watchdog watchdog;
  for (const Threads& run : runs) {
    const Affinity affinity(run.one_processor);
    for (const std::size_t block : block_sizes) {
      const bool large = block == block_size;
      for (const std::string& end : ends) {
        for (const int shift : {-2, -1, 0, 1}) {
          if (large && (shift == -2 || shift == 1)) continue;  // the edge and across it
          const std::string text =
              text_with(large ? 2 * block + 100 : 5 * block + 3, block, end, shift);
          const std::string expected = test::recode_by_lines(text, 1, 2);
          for (const Pieces pieces : {Pieces::whole, Pieces::single, Pieces::alternating}) {
            if (large && pieces == Pieces::single) continue;  // millions of one-byte blocks
            for (const bool anywhere : {true, false}) {
              const std::string what = std::string(run.what) + ", blocks of " +
                                       std::to_string(block) + ", line end " + hex(end) +
                                       " shifted " + std::to_string(shift) + ", read " +
                                       (pieces == Pieces::whole    ? "whole"
                                        : pieces == Pieces::single ? "a byte at a time"
                                                                   : "in short pieces") +
                                       (anywhere ? " anywhere" : " from start to end");
              watchdog.started(what);
              TestSource source(text, pieces, anywhere);
              TestSink sink;
              convert(source, sink, {block, run.threads, false});
              ASSERT_FALSE(sink.overlapped()) << what << ": two blocks written at once";
              ASSERT_TRUE(sink.text() == expected)
                  << what << ": " << first_difference(sink.text(), expected);
            }
          }
        }
      }
    }
  }
}

// Eight threads, more than the program starts, claiming blocks of three bytes: each block
// is claimed by one thread, which alone reads it, so a claim that two threads can both win
// shows as a block read twice. Both win it only in some conversions (one in a hundred on
// two processors), so there are many.
TEST(Convert, EachBlockIsClaimedByOneThread) {
  constexpr std::size_t block = 3;
  const std::string text = text_with(300, block, "\r\n", -1);
  const std::string expected = test::recode_by_lines(text, 1, 2);
  Watchdog watchdog;
  for (int run = 0; run < 800; ++run) {
    const std::string what = "conversion " + std::to_string(run);
    watchdog.started(what);
    CountingSource source(text);
    TestSink sink;
    convert(source, sink, {block, 8, false});
    const std::optional<std::string> misread = source.misread(block);
    ASSERT_FALSE(misread) << what << ": " << *misread;
    ASSERT_FALSE(sink.overlapped()) << what << ": two blocks written at once";
    ASSERT_TRUE(sink.text() == expected) << what << ": " << first_difference(sink.text(), expected);
  }
}

// A file's output is written in whole pages but for its end, LF-only text too, whose blocks
// grow by their CRs; a pipe's bytes are written as they come, none held back for a page.
TEST(Convert, AFilesWritesEndOnPagesAndAPipesAsTheyCome) {
  constexpr std::size_t page = 4096;
  struct Row {
    const char* what;
    const char* end;
    bool anywhere;
  };
  const Row rows[] = {
      {"LF-only lines from a file", "\n", true},
      {"CR LF lines from a file", "\r\n", true},
      {"LF-only lines from a pipe", "\n", false},
  };
  for (const Row& row : rows) {
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::string(row.what) + ", " + std::to_string(threads) + " threads");
      std::string text = text_with(10 * page + 123, 97, row.end, 0);
      const std::string expected = test::recode_by_lines(text, 1, 2);
      TestSource source(text, Pieces::whole, row.anywhere);
      TestSink sink;
      convert(source, sink, {2 * page, threads, false});
      ASSERT_TRUE(sink.text() == expected) << first_difference(sink.text(), expected);
      // The last two: the last block's, and the line end still due after it.
      const std::vector<std::size_t>& ends = sink.ends();
      ASSERT_GE(ends.size(), 2u);
      const auto before_end = ends.end() - 2;
      const auto off_a_page = std::find_if(ends.begin(), before_end,
                                           [](std::size_t end) { return end % page != 0; });
      if (row.anywhere)
        EXPECT_EQ(off_a_page, before_end) << "a write ended at byte " << *off_a_page;
      else
        EXPECT_NE(off_a_page, before_end) << "every write ended on a page";
    }
  }
}

// An input that holds more than its size said when it was opened (a file written while it
// is read) is read to its end in whole blocks, however little the size said.
TEST(Convert, ASizeThatSaysLessIsReadInWholeBlocksToTheEnd) {
  const std::string text = text_with(1 << 20, 4096, "\r\n", -1);
  const std::string expected = test::recode_by_lines(text, 1, 2);
  for (const std::uint64_t said : {1, 10, 2048, 100'000}) {
    SCOPED_TRACE("a size of " + std::to_string(said));
    ReadCountingSource source(text, said);
    TestSink sink;
    convert(source, sink, settings_for(said, 1, Medium::disk));
    ASSERT_TRUE(sink.text() == expected) << first_difference(sink.text(), expected);
    EXPECT_LE(source.reads(), text.size() / small_block_size + 2);
  }
}

// What the machine, the input's size and the output's medium choose: one thread where there
// is one processor or a file of a few MB, small blocks up to a long block, short blocks up to 8 MB; the output's room set aside for
// a file of more than small blocks on a disk only.
TEST(Convert, SettingsFollowTheProcessorsAndTheSize) {
  struct Row {
    std::optional<std::uint64_t> size;
    unsigned processors;
    Medium medium;
    Settings expected;
  };
  constexpr Medium disk = Medium::disk, memory = Medium::memory;
  const Row rows[] = {
      {0, 8, disk, {small_block_size, 1, false}},
      {2048, 8, disk, {small_block_size, 1, false}},
      {small_block_size - 1, 8, disk, {small_block_size, 1, false}},
      {small_block_size, 8, disk, {small_block_size, 1, false}},
      {small_blocks_up_to, 8, disk, {small_block_size, 1, false}},
      {small_blocks_up_to + 1, 8, disk, {short_block_size, 1, true}},
      {small_blocks_up_to + 1, 8, memory, {short_block_size, 1, false}},
      {15 * block_size - 1, 8, disk, {short_block_size, 1, true}},
      {15 * block_size, 8, disk, {short_block_size, 2, true}},
      {23 * block_size, 8, disk, {short_block_size, 3, true}},
      {short_blocks_up_to, 2, disk, {short_block_size, 2, true}},
      {short_blocks_up_to + 1, 8, disk, {block_size, 3, true}},
      {100 * block_size, 1, disk, {block_size, 1, true}},
      {100 * block_size, 2, disk, {block_size, 2, true}},
      {100 * block_size, 15, disk, {block_size, 3, true}},
      {100 * block_size, 15, memory, {block_size, 3, false}},
      {std::nullopt, 1, disk, {block_size, 1, false}},
      {std::nullopt, 15, disk, {block_size, 3, false}},
  };
  for (const Row& row : rows) {
    const Settings s = settings_for(row.size, row.processors, row.medium);
    const std::string what = std::to_string(row.size.value_or(-1)) + " bytes on " +
                             std::to_string(row.processors) + " processors, onto " +
                             (row.medium == disk ? "a disk" : "memory");
    EXPECT_EQ(s.block_size, row.expected.block_size) << what;
    EXPECT_EQ(s.threads, row.expected.threads) << what;
    EXPECT_EQ(s.reserve, row.expected.reserve) << what;
  }
}

// Where the system lets no thread start (a limit of one process for the user), the
// conversion is done on the thread it has. As root, the child first becomes a user
// nobody else is; a limit that root does not obey would prove nothing.
TEST(Convert, ThreadsThatCannotStartLeaveTheWorkToThoseThatDid) {
  const std::string text = text_with(5 * 64 + 7, 64, "\r\n", -1);
  const std::string expected = test::recode_by_lines(text, 1, 2);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0))
      std::_Exit(10);
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(11);
    try {
      std::thread([] {}).join();
      std::_Exit(12);  // the limit does not hold here
    } catch (const std::system_error&) {
    }
    TestSource source(text, Pieces::whole, true);
    TestSink sink;
    try {
      convert(source, sink, {64, 3, false});
    } catch (const std::system_error&) {
      std::_Exit(14);
    }
    std::_Exit(sink.text() == expected ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 12)
    GTEST_SKIP() << "a limit of one process does not stop threads here (a privilege?)";
  EXPECT_NE(WEXITSTATUS(status), 10) << "could not become user 65534";
  EXPECT_NE(WEXITSTATUS(status), 11) << "could not set RLIMIT_NPROC";
  EXPECT_NE(WEXITSTATUS(status), 14) << "a thread that could not start ended the conversion";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the output is not the line reference's";
}

}  // namespace
