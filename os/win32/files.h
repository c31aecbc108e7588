#pragma once

// The Windows replacement's file calls made with the system's own, and the name that Ctrl-C
// or the end of the program removes while the new file has one.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "replace/windows.h"

namespace platform {

// Taken by Ctrl-C before it removes the pending name, so that it waits while the
// replacement gives that name up; initialised by start().
extern CRITICAL_SECTION pending_lock;

namespace windows_files {

replace_windows::Files& files();
// Text between UTF-8 (or another code page) and the system's wide characters.
std::wstring wide(std::string_view text, UINT page = CP_UTF8);
std::string narrow(std::wstring_view text, UINT page = CP_UTF8);
// Removes the pending name while it is still the new file's; safe at any moment, on any thread.
void remove_pending();
// What the system calls an open file: its identity (false with the system's error set), and
// its final path (empty where it has none).
bool identity_of(HANDLE h, replace::FileId& id);
std::string final_path_of(HANDLE h);
// The system's text for an error code, on one line.
std::string reason(DWORD code);

}  // namespace windows_files

}  // namespace platform
