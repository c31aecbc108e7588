/*
 * Turns two alphabets into a 256-entry table and chooses a form of the mapping to suit its shape.
 * Both are settled at construction and held in a constant plan, so apply() only runs the chosen
 * form, and a single byte is looked up straight in the table.
 */
#include "kirdeco/byte_map.h"

#include "kernels.h"

namespace kirdeco {

namespace {

// Letters pair by position, and a repeated source letter still uses up its place: source "aab"
// with target "xyz" gives a to x and b to z.
detail::Table table_of(std::string_view target_alphabet, std::string_view source_alphabet) {
  detail::Table table;
  std::array<bool, 256> seen{};
  for (std::size_t b = 0; b < 256; ++b) table[b] = static_cast<unsigned char>(b);
  for (std::size_t p = 0; p < source_alphabet.size(); ++p) {
    const auto c = static_cast<unsigned char>(source_alphabet[p]);
    if (seen[c]) continue;  // the first occurrence decides
    seen[c] = true;
    // Source letters beyond a shorter target keep their identity entry: source "ab" with target
    // "x" leaves b unchanged.
    if (p < target_alphabet.size()) table[c] = static_cast<unsigned char>(target_alphabet[p]);
  }
  return table;
}

std::shared_ptr<const detail::Plan> plan_for(const detail::Table& table) {
  const detail::MapShape shape = detail::shape_of(table);
  return std::make_shared<const detail::Plan>(detail::Plan{shape, &detail::form_for(shape)});
}

}  // namespace

ByteMap::ByteMap(std::string_view target_alphabet, std::string_view source_alphabet)
    : plan_(plan_for(table_of(target_alphabet, source_alphabet))) {}

unsigned char ByteMap::operator[](unsigned char byte) const { return plan_->shape.table[byte]; }

void ByteMap::apply(const unsigned char* in, unsigned char* out, std::size_t n) const {
  plan_->form->map(plan_->shape, in, out, n);
}

std::string ByteMap::apply(std::string_view text) const {
  std::string result(text.size(), '\0');
  apply(reinterpret_cast<const unsigned char*>(text.data()),
        reinterpret_cast<unsigned char*>(result.data()), text.size());
  return result;
}

}  // namespace kirdeco
