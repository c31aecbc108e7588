#pragma once

// What platform.cpp and the two OS files need of each other; not for main or the
// conversion, which see only platform.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Shared by both platforms, in platform.cpp.

// Writes all of data to a file or console handle; false with the system's error set.
bool write_all(std::intptr_t handle, const void* data, std::size_t n);
// The name as the system must get it: one with a NUL byte in it would name another file,
// so it ends the program.
const std::string& checked_name(const std::string& name);
// A fresh name for a file beside the output: ".kirdeco-" and 6 random characters of
// A-Z a-z 0-9 - _.
std::string temporary_name();
// Ends the program where a line typed at a terminal holds a control character.
void refuse_control_character(std::string_view line);

// What platform.cpp needs of each platform.
namespace os {
// Writes some of data; the bytes written, or -1 with the system's error set.
std::ptrdiff_t write_some(std::intptr_t handle, const void* data, std::size_t n);
// Removes a partly written output, if there is one; safe at any moment.
void remove_pending_output();
// Writes one line of diagnostics to standard error, with the platform's line end.
void report(std::string_view line);
[[noreturn]] void exit_failure();
// The system's reason for the last failed operation, on one line, in the user's language.
std::string last_error();
// The system's reason for refusing an invalid file name.
std::string invalid_name_reason();
// Fills buffer with n random bytes; false with the system's error set.
bool random_bytes(void* buffer, std::size_t n);
}  // namespace os

}  // namespace platform
