#pragma once

// The loops that apply a byte map: a plain scalar reference and, where the processor has
// them, vector forms of the same two operations. Internal to the library.

#include <cstddef>
#include <span>
#include <string_view>

#include "map_shape.h"

namespace kirdeco::detail {

// out[i] = map[in[i]] for i in [0, n); `out` may be `in`. The forms' files declare their
// loops by these types of function.
using MapLoop = void(const MapShape& map, const unsigned char* in, unsigned char* out,
                     std::size_t n);
using MapFn = MapLoop*;

// Maps in[0, n) into `out` and writes a CR before every LF that does not follow a CR
// (`after_cr`: whether the byte before in[0] was a CR). Returns the bytes written, at
// most 2n; `out` must have room for lines_room(n), as the vector forms write whole
// vectors past the end. The map must leave CR and LF as they are.
using LinesLoop = std::size_t(const MapShape& map, const unsigned char* in, std::size_t n,
                              unsigned char* out, bool after_cr);
using LinesFn = LinesLoop*;

constexpr std::size_t lines_room(std::size_t n) { return 2 * n + 64; }

// One way of doing the two loops: the scalar reference, or a vector form for one set of
// instructions and the maps it can apply.
struct Form {
  const char* name;
  MapFn map;
  LinesFn lines;
  bool (*takes)(const MapShape& map);  // the maps this form can apply
  bool runs_here;                      // this processor has what the form needs
};

// The plain reference: one table lookup a byte.
MapLoop map_scalar;
LinesLoop lines_scalar;

// Every form compiled in, from the scalar reference to the fastest; the processor is asked
// once which of them it can run.
std::span<const Form> forms();

// The fastest of `forms` (ordered as forms() is) that runs here and takes `map`; the first,
// the scalar reference, where none does.
const Form& choose_form(std::span<const Form> forms, const MapShape& map);

// The form chosen from forms() for `map`; a map asks once, when it is built.
const Form& form_for(const MapShape& map);

// For the tests and the benchmark only: maps built from now on use the form `name` where
// it takes them, and the scalar reference elsewhere. False when no form of that name runs
// here. The library's own test and benchmark mains call it with $KIRDECO_FORM, so that
// `KIRDECO_FORM=sse2 ctest` runs the suite on that one form.
bool use_only_form(std::string_view name);

// A byte map with the form chosen for it.
struct Plan {
  MapShape shape;
  const Form* form;
};

}  // namespace kirdeco::detail
