/*
 * Carries out the steps of a file replacement with Win32 calls, turning UTF-8 paths into wide
 * characters on the way in and back on the way out. The file steps return 0 or the system's error
 * code, and leave it to their caller to decide what a failure means. Beside them stands the record
 * of the new file's name and identity, which set_pending() writes and remove_pending() reads,
 * perhaps on another thread. Both enter pending_lock, so it must be initialised before either is
 * called.
 */
#include "os/win32/files.h"

#include <algorithm>
#include <cstdint>

#include "os/platform_internal.h"

namespace platform {

// Guards pending and pending_id. A thread that holds it may enter it again, which the Ctrl-C
// handler relies on: it takes the lock and then calls remove_pending(), which takes it too.
CRITICAL_SECTION pending_lock;

namespace windows_files {

// Converts in two passes, the first asking for the length. Empty text returns early because the
// system call refuses a length of 0. With flags of 0, invalid bytes are converted to something
// rather than reported.
std::wstring wide(std::string_view text, UINT page) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The size has to be asked for, as it differs from the count of wide characters: one Cyrillic
// letter takes two bytes in UTF-8. The last two arguments must be null for UTF-8.
std::string narrow(std::wstring_view text, UINT page) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

namespace {

using replace_windows::Error;
using replace_windows::Handle;

// No path is longer (in wide characters), so no longer name is read.
constexpr DWORD longest_path = 32767;

// The index is unique within one volume, hence the serial number beside it. The high half is
// widened before the shift: high 1 and low 5 give 0x100000005.
replace::FileId id_from(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

HANDLE handle(Handle h) { return reinterpret_cast<HANDLE>(h); }

// Wrap the system call itself in this, so that the error is read before another call can change
// it.
Error result(BOOL done) { return done ? 0 : GetLastError(); }

// On failure out keeps its old value.
Error opened(HANDLE h, Handle& out) {
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  out = reinterpret_cast<Handle>(h);
  return 0;
}

// Leaves others free to read, write, rename or delete the file while the handle is open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The entry itself: a link is opened, not followed.
HANDLE open_link(const std::string& path, DWORD access) {
  // Backup semantics are what lets a directory be opened too.
  return CreateFileW(wide(path).c_str(), access, share_all, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The file goes when its last handle is closed; until then the mark can be taken back with on set
// to false.
bool set_delete_on_close(HANDLE h, bool on) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = on;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// Sets id on success alone. The error is saved before CloseHandle, which could overwrite it.
Error identify_entry(const std::string& path, replace::FileId& id) {
  const HANDLE h = open_link(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  const Error e = result(GetFileInformationByHandle(h, &info));
  CloseHandle(h);
  if (e == 0) id = id_from(info);
  return e;
}

// The pending name, for Ctrl-C and fatal(), which may read it on any thread: written under
// the lock.
std::string pending;
// Tells the new file from another that has since come to stand under the same name.
replace::FileId pending_id;

class SystemFiles final : public replace_windows::Files {
 public:
  Error full_path(const std::string& name, std::string& path) override {
    const std::wstring given = wide(name);
    // Without a buffer the call counts the closing NUL, with one it does not: C:\a gives 5, then
    // 4. A length that reaches size means the path grew between the calls, as when the current
    // directory changed.
    const DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length =
        size == 0 ? 0 : GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
    if (length == 0) return GetLastError();
    if (length >= size) return ERROR_FILENAME_EXCED_RANGE;
    full.resize(length);
    path = narrow(full);
    return 0;
  }
  // An access of 0 is enough to ask about the file without reading it. Links are followed here,
  // unlike in open_entry().
  Error open_existing(const std::string& path, Handle& h) override {
    return opened(CreateFileW(wide(path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr),
                  h);
  }
  Error examine(Handle h, replace_windows::Info& info) override {
    info = {};
    info.disk = GetFileType(handle(h)) == FILE_TYPE_DISK;
    // A pipe or a console has no file identity, so the step succeeds with the rest of info left
    // cleared.
    if (!info.disk) return 0;
    BY_HANDLE_FILE_INFORMATION about;
    if (!GetFileInformationByHandle(handle(h), &about)) return GetLastError();
    info.id = id_from(about);
    info.attributes = about.dwFileAttributes;
    return 0;
  }
  Error final_path(Handle h, std::string& path) override {
    path = final_path_of(handle(h));
    return path.empty() ? GetLastError() : 0;
  }
  Error open_device(const std::string& path, Handle& h) override {
    return opened(CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr),
                  h);
  }
  Error open_to_write(const std::string& path, Handle& h) override {
    // READ_CONTROL is the right that security_of() needs on this handle.
    return opened(CreateFileW(wide(path).c_str(), GENERIC_WRITE | READ_CONTROL, share_all, nullptr,
                              OPEN_EXISTING, 0, nullptr),
                  h);
  }
  Error security_of(Handle h, replace_windows::Security& security) override {
    DWORD size = 0;
    // Meant to fail for want of room: it is called for the size. A size still 0 is a real failure.
    GetKernelObjectSecurity(handle(h), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    if (size == 0) return GetLastError();
    security.resize(size);
    return result(GetKernelObjectSecurity(handle(h), DACL_SECURITY_INFORMATION, security.data(),
                                          size, &size));
  }
  Error create(const std::string& path, const replace_windows::Security& security,
               Handle& h) override {
    SECURITY_ATTRIBUTES kept{sizeof kept, const_cast<unsigned char*>(security.data()), FALSE};
    // CREATE_NEW fails on a name already taken, so no existing file is overwritten. DELETE is
    // needed by delete_on_close() and WRITE_DAC by set_security(). Sharing deletion lets
    // remove_pending() delete the file while this handle is open. An empty security gives the
    // system's default permissions.
    return opened(
        CreateFileW(wide(path).c_str(), GENERIC_WRITE | DELETE | WRITE_DAC | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_DELETE, security.empty() ? nullptr : &kept, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr),
        h);
  }
  Error delete_on_close(Handle h, bool on) override {
    return result(set_delete_on_close(handle(h), on));
  }
  Error reserve(Handle h, std::uint64_t n) override {
    // Changes the space set aside, not the file's length, which still follows what is written.
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(n);
    return result(SetFileInformationByHandle(handle(h), FileAllocationInfo, &info, sizeof info));
  }
  Error write(Handle h, const unsigned char* data, std::size_t n) override {
    return write_all(static_cast<std::intptr_t>(h), data, n) ? 0 : GetLastError();
  }
  Error flush(Handle h) override { return result(FlushFileBuffers(handle(h))); }
  Error close(Handle h) override { return result(CloseHandle(handle(h))); }
  Error open_entry(const std::string& path, replace_windows::Access access, Handle& h) override {
    const DWORD rights = access == replace_windows::Access::removal
                             ? DELETE | FILE_READ_ATTRIBUTES
                             : READ_CONTROL | FILE_READ_ATTRIBUTES;
    return opened(open_link(path, rights), h);
  }
  Error identify(const std::string& path, replace::FileId& id) override {
    return identify_entry(path, id);
  }
  Error attributes_of(const std::string& path, std::uint32_t& attributes) override {
    // For a symbolic link these are the link's own attributes, not its target's.
    attributes = GetFileAttributesW(wide(path).c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
  }
  bool keeps_permissions(Handle h) override {
    DWORD flags = 0;  // where it cannot be told, as on FAT: none to copy
    GetVolumeInformationByHandleW(handle(h), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
    return (flags & FILE_PERSISTENT_ACLS) != 0;
  }
  Error set_security(Handle h, const replace_windows::Security& security) override {
    return result(SetKernelObjectSecurity(handle(h), DACL_SECURITY_INFORMATION,
                                          const_cast<unsigned char*>(security.data())));
  }
  Error set_attributes(Handle h, std::uint32_t attributes) override {
    FILE_BASIC_INFO basic{};  // times of 0 are left as they are
    basic.FileAttributes = attributes;
    return result(SetFileInformationByHandle(handle(h), FileBasicInfo, &basic, sizeof basic));
  }
  Error move(const std::string& from, const std::string& to, bool over) override {
    // Write-through makes the call return once the move has reached the disk. Without over, an
    // existing target makes it fail.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (over ? MOVEFILE_REPLACE_EXISTING : 0);
    return result(MoveFileExW(wide(from).c_str(), wide(to).c_str(), flags));
  }
  Error replace(const std::string& replaced, const std::string& replacement,
                const std::string& backup) override {
    // The old file stays under the backup name. With flags of 0, attributes or permissions that
    // cannot be carried over count as a failure.
    return result(ReplaceFileW(wide(replaced).c_str(), wide(replacement).c_str(),
                               wide(backup).c_str(), 0, nullptr, nullptr));
  }
  Error remove(const std::string& path) override { return result(DeleteFileW(wide(path).c_str())); }
  Error flush_directory(const std::string& path) override {
    // Flushing needs write access, and opening a directory needs backup semantics.
    const HANDLE dir = CreateFileW(wide(path).c_str(), GENERIC_WRITE, share_all, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return GetLastError();
    const Error e = result(FlushFileBuffers(dir));
    CloseHandle(dir);
    return e;
  }
  // Name and identity change under one lock, so a reader never pairs one file's name with
  // another's identity. A null path clears the name, after which remove_pending() does nothing.
  void set_pending(const std::string* path, const replace::FileId& ours) override {
    EnterCriticalSection(&pending_lock);
    pending = path != nullptr ? *path : std::string();
    pending_id = ours;
    LeaveCriticalSection(&pending_lock);
  }
  // Until the matching release, remove_pending() on another thread waits; the holding thread can
  // still call set_pending().
  void hold_interrupts() override { EnterCriticalSection(&pending_lock); }
  void release_interrupts() override { LeaveCriticalSection(&pending_lock); }
  std::string temporary_name() override { return platform::temporary_name(); }
};

SystemFiles system_files;

}  // namespace

replace_windows::Files& files() { return system_files; }

void remove_pending() {
  EnterCriticalSection(&pending_lock);
  replace::FileId id;
  // The name is looked up afresh, and an entry that is gone or has become another file is left
  // alone.
  if (!pending.empty() && identify_entry(pending, id) == 0 && id == pending_id)
    DeleteFileW(wide(pending).c_str());
  LeaveCriticalSection(&pending_lock);
}

bool identity_of(HANDLE h, replace::FileId& id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  id = id_from(info);
  return true;
}

std::string final_path_of(HANDLE h) {
  std::wstring path(longest_path + 1, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(h, path.data(), longest_path + 1, 0);
  if (length == 0 || length > longest_path) return {};
  path.resize(length);
  return narrow(path);
}

std::string reason(DWORD code) {
  wchar_t* text = nullptr;
  // The system allocates the text, hence the pointer to a pointer and the LocalFree below, which
  // accepts null. A code without a text, say 12345, reads "error 12345".
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring why = text != nullptr ? text : L"error " + std::to_wstring(code);
  LocalFree(text);
  // System messages end in CR LF, which would break the one-line report.
  while (!why.empty() && (why.back() == L'\n' || why.back() == L'\r' || why.back() == L' '))
    why.pop_back();
  return narrow(why);
}

}  // namespace windows_files

}  // namespace platform
