#pragma once

// The replacement's file calls made with Linux's own, and the signals that would end the
// program while the new file has a name.

#include <sys/stat.h>

#include <string>

#include "replace/posix.h"

namespace platform::linux_files {

// Called once at the start, before any other thread runs.
void start();
replace::Files& files();
// What a file's status says.
replace::Status status_from(const struct stat& st);
// Removes the pending name while it is still our file's; safe in a signal handler and on
// any thread.
void remove_pending();
// The system's reason for an error number, on one line, in the user's language
// (messages.cpp).
std::string error_text(int error);

// Ends the program by a signal that was held back, as it would have ended it.
[[noreturn]] void end_by(int signal);

}  // namespace platform::linux_files
