#pragma once

#include <cstddef>

#include "kirdeco/byte_map.h"
#include "kirdeco/encodings.h"

namespace kirdeco {

// Recodes a DOS text, handed over in blocks of any size, into the same lines with their
// letters converted between two encodings and every line ended by CR LF. CR LF and a
// lone LF end a line; a lone CR is an ordinary byte; a last line without a line end gains
// one; a 1A that is the very last byte of the text (the DOS end-of-file mark) is dropped.
// Every other byte is kept: the output equals str_chdo of each line followed by CR LF.
class LineRecoder {
 public:
  LineRecoder(EncodingCode from_code, EncodingCode to_code);

  // Room that `out` needs for a block of n bytes: each byte may gain a CR, a held-back 1A
  // may come first, and the vector loops write whole vectors past the end.
  static constexpr std::size_t max_output(std::size_t n) { return 2 * n + 65; }

  // Recodes the next block in[0, n) into `out`; returns the bytes written.
  std::size_t feed(const unsigned char* in, std::size_t n, unsigned char* out);
  // Goes on from the middle of a text whose bytes before were recoded elsewhere: as if this
  // recoder had been fed them, of which all that counts is the last. After a 1A more must
  // be fed: the 1A is given out first, as data.
  void resume_after(unsigned char last);
  // Ends the text: writes what is still due (at most 2 bytes) and returns its length.
  std::size_t finish(unsigned char* out);

 private:
  ByteMap map_;
  bool after_cr_ = false;   // the last byte given out was a CR
  bool line_open_ = false;  // bytes were given out since the last line end
  bool held_eof_ = false;   // the last byte fed was a 1A, not yet given out
};

}  // namespace kirdeco
