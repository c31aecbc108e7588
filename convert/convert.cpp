#include "convert/convert.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "convert/blocks.h"
#include "kirdeco/line_recoder.h"
#include "convert/page_buffer.h"
#include "convert/turn.h"

namespace {

// One recodes while another writes and a third reads; more only wait for their turn.
constexpr unsigned most_threads = 3;

// The smallest page of the systems the program runs on.
constexpr std::size_t page = 4096;

// What each thread has of its own: the text of its block, and that block recoded.
struct Worker {
  explicit Worker(std::size_t block_size)
      : in(block_lead + block_size), out(kirdeco::LineRecoder::max_output(block_size) + page) {}
  kirdeco::LineRecoder recoder{kirdeco::cp866, kirdeco::cp1251};
  PageBuffer in;  // a block and the byte before it, after the lead
  PageBuffer out;  // a block recoded, and room for the bytes carried before it
};

// Block after block: read, recoded from the byte before, written in its turn.
class Pipeline {
 public:
  Pipeline(Source& input, bool anywhere, Sink& output, const Settings& settings)
      : blocks_(input, anywhere, settings.block_size), whole_pages_(anywhere), output_(output) {}

  void run(Worker& self) {
    while (const std::optional<Block> block = blocks_.next(self.in.data())) {
      std::size_t n = 0;
      if (block->size != 0) {
        // Block 0 is its thread's first: that recoder is new.
        if (block->index != 0) self.recoder.resume_after(block->before);
        n = self.recoder.feed(block->data, block->size, self.out.data());
      }
      if (!turn_.wait(block->index)) return;
      if (block->size != 0) last_ = &self;
      write(self.out.data(), n, block->last);
      if (block->last) {
        turn_.end();
        return;
      }
      turn_.pass();
    }
  }

  // The worker that recoded the text's last bytes, and knows what line end is still due.
  Worker* last() const { return last_; }

 private:
  // Writes the n bytes recoded at `data`, in turn. A file's output is written in whole pages
  // up to its last block, the bytes past the last whole page carried into the next write
  // in front of that block's, so that every write starts on a page of the file: LF-only
  // text, whose blocks grow by their CRs, cost the kernel's copy into the middle of a page
  // twice the processor time, and each such page was written back twice. A pipe's bytes go
  // on as they come.
  void write(unsigned char* data, std::size_t n, bool last) {
    if (!whole_pages_) {
      if (n != 0) output_.write(data, n);
      return;
    }
    if (carried_ != 0) {
      std::memmove(data + carried_, data, n);
      std::memcpy(data, carry_, carried_);
      n += carried_;
    }
    const std::size_t written = last ? n : n / page * page;
    if (written != 0) output_.write(data, written);
    carried_ = n - written;
    std::memcpy(carry_, data + written, carried_);
  }

  Blocks blocks_;
  const bool whole_pages_;
  unsigned char carry_[page];  // written in turn, by the thread whose turn it is
  std::size_t carried_ = 0;
  Turn turn_;
  Sink& output_;
  Worker* last_ = nullptr;  // set in turn, read once every thread has ended
};

}  // namespace

Settings settings_for(std::optional<std::uint64_t> size, unsigned processors, Medium medium) {
  const unsigned threads = std::clamp(processors, 1u, most_threads);
  if (!size) return {block_size, threads, false};
  if (*size <= small_blocks_up_to) return {small_block_size, 1, false};
  const std::uint64_t worth = std::max<std::uint64_t>(1, (*size + block_size) / bytes_a_thread);
  return {*size <= short_blocks_up_to ? short_block_size : block_size,
          static_cast<unsigned>(std::min<std::uint64_t>(threads, worth)),
          medium == Medium::disk};
}

void convert(Source& input, Sink& output, const Settings& settings) {
  // The output is as long as the input or longer (a dropped 1A aside).
  const std::optional<std::uint64_t> size = input.size();
  if (settings.reserve && size) output.reserve(*size);
  Pipeline pipeline(input, size.has_value(), output, settings);
  // Their buffers are not touched until they are used.
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < std::max(settings.threads, 1u); ++i)
    workers.push_back(std::make_unique<Worker>(settings.block_size));
  // With more than one, this thread only waits for them: were it one of them, a signal
  // that reaches it asleep in a wait for its turn would wait too, under ThreadSanitizer.
  std::vector<std::thread> threads;
  for (std::size_t i = 0; workers.size() > 1 && i < workers.size(); ++i) {
    try {
      threads.emplace_back(&Pipeline::run, &pipeline, std::ref(*workers[i]));
    } catch (const std::system_error&) {
      break;  // the system lets no more start: the blocks go to those that did
    }
  }
  if (threads.empty()) pipeline.run(*workers[0]);
  for (std::thread& t : threads) t.join();
  Worker& end = pipeline.last() ? *pipeline.last() : *workers[0];
  output.write(end.out.data(), end.recoder.finish(end.out.data()));
}
