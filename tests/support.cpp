/*
 * Helpers that compute recoded text in memory, for tests to compare with. One path cuts a whole
 * text into lines and passes each to str_chdo; another drives a LineRecoder block by block, so
 * that block borders can fall anywhere. The rest convert through iconv or swap single bytes by
 * table. They share no state.
 */
#include "support.h"

#include <iconv.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "kirdeco/line_recoder.h"
#include "kirdeco/str_chdo.h"

namespace test {

std::optional<std::string> iconv_convert(const char* from, const char* to, std::string_view bytes) {
  const iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error(std::string("no iconv for ") + from);
  std::string in(bytes);
  // Too little room would also make iconv return -1, and so look like input that cannot be
  // converted.
  std::string out(4 * in.size() + 16, '\0');
  char* in_p = in.data();
  std::size_t in_left = in.size();
  char* out_p = out.data();
  std::size_t out_left = out.size();
  const std::size_t done = iconv(cd, &in_p, &in_left, &out_p, &out_left);
  iconv_close(cd);
  if (done == static_cast<std::size_t>(-1)) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

// Throws std::bad_optional_access if the text does not convert.
std::string cp866(std::string_view utf8) { return iconv_convert("UTF-8", "CP866", utf8).value(); }

std::string recode_by_lines(std::string_view text, int from_code, int to_code) {
  if (!text.empty() && text.back() == '\x1a') text.remove_suffix(1);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? lf : lf - pos);
    // A CR is dropped only before an LF: "a\r\nb\r" gives the lines "a" and "b\r", and both get CR
    // LF.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += kirdeco::str_chdo(line, from_code, to_code);
    out += "\r\n";
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return out;
}

std::string plain_substitution(std::string_view text, std::string_view target,
                               std::string_view source) {
  std::string result(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Looks up the original byte, so a replacement is never replaced again.
    const std::size_t p = source.find(text[i]);
    if (p != std::string_view::npos && p < target.size()) result[i] = target[p];
  }
  return result;
}

std::string recode_in_blocks(std::string_view text, const std::vector<std::size_t>& blocks,
                             int from_code, int to_code) {
  kirdeco::LineRecoder recoder(from_code, to_code);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t k = 0; pos < text.size(); ++k) {
    // Sizes repeat in turn: 5 bytes with blocks {2, 1} go as 2, 1, 2. For non-empty text, `blocks`
    // needs a non-zero size, or the loop cannot end.
    const std::size_t n = std::min(blocks[k % blocks.size()], text.size() - pos);
    // Allocated afresh at exactly the promised maximum, so a memory checker can notice a write
    // beyond it.
    const auto buffer = std::make_unique<unsigned char[]>(kirdeco::LineRecoder::max_output(n));
    const std::size_t m =
        recoder.feed(reinterpret_cast<const unsigned char*>(text.data() + pos), n, buffer.get());
    out.append(reinterpret_cast<const char*>(buffer.get()), m);
    pos += n;
  }
  const auto buffer = std::make_unique<unsigned char[]>(2);
  out.append(reinterpret_cast<const char*>(buffer.get()), recoder.finish(buffer.get()));
  return out;
}

}  // namespace test
