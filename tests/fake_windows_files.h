#pragma once

// A Windows file system in memory under the Windows replacement's seam: drives C: and D:
// and a share \\srv\share, with files, directories, devices and links, each with its
// identity, attributes and permissions. It records every call, fails any call with any
// error code, and runs the test's own hands before any call, so that a row of a table can
// put another file in place or move one away at the very moment it means. Paths are as
// the system takes them: "C:\w\out.txt", "\\?\C:\w\out.txt", "\\srv\share\x.txt".

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "replace/windows.h"

namespace test {

class FakeWindowsFiles final : public replace_windows::Files {
 public:
  // The drives' roots and the current directory C:\w; D:'s current directory is its root.
  FakeWindowsFiles();

  // The test's hands.
  void add_file(const std::string& path, const std::string& data, std::uint32_t attributes = 0x20,
                const std::string& security = "D:(A;;FA;;;OW)");
  void add_directory(const std::string& path);
  void add_device(const std::string& path);
  // A symbolic link, which what follows links takes to its target.
  void add_link(const std::string& path, const std::string& target);
  void set_protections(const std::string& path, std::uint32_t attributes,
                       const std::string& security);
  void remove_entry(const std::string& path);
  void rename_entry(const std::string& from, const std::string& to);
  // What a path holds, links followed: nothing where it names no file.
  std::optional<std::string> read(const std::string& path) const;
  std::optional<replace::FileId> id(const std::string& path) const;
  std::optional<std::string> security(const std::string& path) const;
  std::optional<std::uint32_t> attributes(const std::string& path) const;
  std::set<std::string> names(const std::string& directory) const;
  // `act` runs once, before the `nth` call named `call` (as `calls` names them).
  void before(const std::string& call, std::function<void(FakeWindowsFiles&)> act, int nth = 1);
  // Every call named `call` fails with `error` from the `nth` on.
  void fail(const std::string& call, replace_windows::Error error, int nth = 1);
  // Every call whatever its name fails with `error` from the `nth` on, as on a disk that dies.
  void fail_every(replace_windows::Error error, int nth);
  int count(const std::string& call) const;
  bool deletes_on_close = true;    // the file system can delete a file when its handle is closed
  bool keeps_acls = true;          // and keeps permissions (FAT does not)
  std::vector<std::string> calls;  // every call made, in order
  std::vector<std::string> flushed_directories;

  // What Ctrl-C or the end of the program would remove now: the pending name, while it is
  // still the file recorded with it.
  void remove_pending();
  std::optional<std::string> pending() const { return pending_; }
  bool interrupts_held() const { return held_; }
  std::size_t open_handles() const { return handles_.size(); }

  // The seam.
  replace_windows::Error full_path(const std::string& name, std::string& path) override;
  replace_windows::Error open_existing(const std::string& path,
                                       replace_windows::Handle& h) override;
  replace_windows::Error examine(replace_windows::Handle h, replace_windows::Info& info) override;
  replace_windows::Error final_path(replace_windows::Handle h, std::string& path) override;
  replace_windows::Error open_device(const std::string& path, replace_windows::Handle& h) override;
  replace_windows::Error open_to_write(const std::string& path,
                                       replace_windows::Handle& h) override;
  replace_windows::Error security_of(replace_windows::Handle h,
                                     replace_windows::Security& security) override;
  replace_windows::Error create(const std::string& path, const replace_windows::Security& security,
                                replace_windows::Handle& h) override;
  replace_windows::Error delete_on_close(replace_windows::Handle h, bool on) override;
  replace_windows::Error reserve(replace_windows::Handle h, std::uint64_t n) override;
  replace_windows::Error write(replace_windows::Handle h, const unsigned char* data,
                               std::size_t n) override;
  replace_windows::Error flush(replace_windows::Handle h) override;
  replace_windows::Error close(replace_windows::Handle h) override;
  replace_windows::Error open_entry(const std::string& path, replace_windows::Access access,
                                    replace_windows::Handle& h) override;
  replace_windows::Error identify(const std::string& path, replace::FileId& id) override;
  replace_windows::Error attributes_of(const std::string& path, std::uint32_t& attributes) override;
  bool keeps_permissions(replace_windows::Handle h) override;
  replace_windows::Error set_security(replace_windows::Handle h,
                                      const replace_windows::Security& security) override;
  replace_windows::Error set_attributes(replace_windows::Handle h,
                                        std::uint32_t attributes) override;
  replace_windows::Error move(const std::string& from, const std::string& to, bool over) override;
  replace_windows::Error replace(const std::string& replaced, const std::string& replacement,
                                 const std::string& backup) override;
  replace_windows::Error remove(const std::string& path) override;
  replace_windows::Error flush_directory(const std::string& path) override;
  void set_pending(const std::string* path, const replace::FileId& ours) override;
  void hold_interrupts() override;
  void release_interrupts() override;
  std::string temporary_name() override;

 private:
  enum class Kind { file, directory, device, link };
  struct Node {
    Kind kind;
    std::string data;  // a file's bytes, a link's target
    std::uint32_t attributes = 0;
    std::string security;
  };
  struct Open {
    int node;
    std::string path;  // where it was found, links followed
    bool delete_on_close = false;
  };

  replace_windows::Error call(const std::string& name);
  // The path as the entries are kept: no "\\?\" prefix, "\\?\UNC\" made "\\".
  static std::string plain(const std::string& path);
  std::string parent(const std::string& path) const;
  // The entry a path names, its links followed where asked; -1 for none.
  int find(const std::string& path, bool follow, std::string* found = nullptr) const;
  replace_windows::Error lookup(const std::string& path, bool follow, int& node,
                                std::string* found = nullptr) const;
  int make(Kind kind);
  replace::FileId id_of(int node) const { return {7, static_cast<std::uint64_t>(node) + 100}; }
  Open& opened(replace_windows::Handle h);
  replace_windows::Handle give(int node, const std::string& path);

  std::vector<Node> nodes_;
  std::map<std::string, int> entries_;  // every path that names a file, by its plain form
  std::map<replace_windows::Handle, Open> handles_;
  replace_windows::Handle next_handle_ = 1;
  int temporary_ = 0;
  bool held_ = false;
  std::optional<std::string> pending_;
  replace::FileId pending_id_;
  struct Hand {
    std::string call;
    int nth;
    std::function<void(FakeWindowsFiles&)> act;
  };
  std::vector<Hand> hands_;
  struct Fault {
    std::string call;  // empty: every call
    replace_windows::Error error;
    int nth;
  };
  std::vector<Fault> faults_;
  std::map<std::string, int> counts_;
  int total_ = 0;
};

}  // namespace test
