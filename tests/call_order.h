#pragma once

// A check that a fake file system's calls hold the given steps in their order, other calls
// between them, for the tables of both replacement sequences.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test {

inline testing::AssertionResult in_order(const std::vector<std::string>& calls,
                                         const std::vector<std::string>& steps) {
  std::size_t at = 0;
  for (const std::string& step : steps) {
    while (at < calls.size() && calls[at] != step) ++at;
    if (at == calls.size()) {
      std::string made;
      for (const std::string& c : calls) made += c + "; ";
      return testing::AssertionFailure() << step << " missing or out of order in: " << made;
    }
    ++at;
  }
  return testing::AssertionSuccess();
}

}  // namespace test
