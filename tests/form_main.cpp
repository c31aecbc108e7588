// The main of the library's tests: KIRDECO_FORM=<name> (a form of kernels.h, such as sse2)
// makes every byte map built in them use that form where it takes the map, and the scalar
// reference elsewhere, so that `KIRDECO_FORM=sse2 ctest` runs the suite on that one form.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "kernels.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* form = std::getenv("KIRDECO_FORM");
  if (form != nullptr && !kirdeco::detail::use_only_form(form)) {
    std::fprintf(stderr, "KIRDECO_FORM=%s: no such form runs on this processor\n", form);
    return 1;
  }
  return RUN_ALL_TESTS();
}
