#pragma once

#include <string>
#include <string_view>

// A shared library of the consumer's own that takes in the static kirdeco::recode.
std::string dos_to_windows(std::string_view line);
