#include "kirdeco/line_recoder.h"

#include "kernels.h"

namespace kirdeco {

namespace {
constexpr unsigned char eof_mark = 0x1A;
static_assert(LineRecoder::max_output(100) >= 1 + detail::lines_room(100));
}  // namespace

// The alphabets hold no byte below 80, so the map leaves CR and LF alone, as the line
// pass needs.
LineRecoder::LineRecoder(EncodingCode from_code, EncodingCode to_code)
    : map_(cyr_alphabet(to_code), cyr_alphabet(from_code)) {}

std::size_t LineRecoder::feed(const unsigned char* in, std::size_t n, unsigned char* out) {
  if (n == 0) return 0;
  std::size_t written = 0;
  if (held_eof_) {  // more follows, so the 1A was data
    out[written++] = map_[eof_mark];
    after_cr_ = false;
    line_open_ = true;
    held_eof_ = false;
  }
  // A 1A at the end of a block may be the end of the text: keep it back.
  if (in[n - 1] == eof_mark) {
    held_eof_ = true;
    --n;
  }
  if (n == 0) return written;
  const detail::Plan& plan = *map_.plan_;
  written += plan.form->lines(plan.shape, in, n, out + written, after_cr_);
  after_cr_ = in[n - 1] == '\r';
  line_open_ = in[n - 1] != '\n';
  return written;
}

void LineRecoder::resume_after(unsigned char last) {
  held_eof_ = last == eof_mark;
  after_cr_ = last == '\r';
  line_open_ = last != '\n';
}

std::size_t LineRecoder::finish(unsigned char* out) {
  held_eof_ = false;
  if (!line_open_) return 0;
  line_open_ = false;
  after_cr_ = false;
  out[0] = '\r';
  out[1] = '\n';
  return 2;
}

}  // namespace kirdeco
