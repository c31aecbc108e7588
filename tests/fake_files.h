#pragma once

// A file system in memory under the replacement's seam: files, directories and links with
// owners, modes, status times, ACLs and attributes, as a POSIX system keeps them. It records
// every call, fails any call with any error, and runs the test's own hands before any call,
// so that a row of a table can put another file in place, change a mode or send a signal at
// the very moment it means.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "replace/posix.h"

namespace test {

class FakeFiles final : public replace::Files {
 public:
  // "/" and the current directory "/w", both the runner's; the runner is user 1000, group
  // 1000, unless made root.
  explicit FakeFiles(bool root = false);

  // The test's hands.
  void add_file(const std::string& path, const std::string& data, std::uint32_t mode = 0644,
                std::uint32_t owner = 1000);
  void add_directory(const std::string& path, std::uint32_t mode = 0755, std::uint32_t owner = 1000);
  void add_link(const std::string& path, const std::string& target, std::uint32_t owner = 1000);
  void add_device(const std::string& path);
  // One more name for an existing file (a hard link).
  void add_name(const std::string& path, const std::string& existing);
  void remove_entry(const std::string& path);
  void rename_entry(const std::string& from, const std::string& to);
  void chmod(const std::string& path, std::uint32_t mode);
  void chown(const std::string& path, std::uint32_t owner, std::uint32_t group);
  // An access ACL beyond the mode, which holds the mode's bits too (its mask the group's).
  void set_acl(const std::string& path, const std::string& acl);
  void set_attribute(const std::string& path, const std::string& name, const std::string& value);
  void set_append_only(const std::string& path);
  // A name that lookups find but its directory does not list, as a file system that ignores
  // case finds one spelled otherwise, under another identity (FAT through FUSE).
  void spelled_otherwise(const std::string& path) { unlisted_.insert(path); }
  // What a path holds, links followed: nothing where it names no file.
  std::optional<std::string> read(const std::string& path) const;
  std::optional<replace::Status> status(const std::string& path) const;
  std::map<std::string, std::string> attributes(const std::string& path) const;
  std::string acl(const std::string& path) const;
  std::set<std::string> names(const std::string& directory) const;
  // `act` runs once, before the `nth` call named `call` (as `calls` names them).
  void before(const std::string& call, std::function<void(FakeFiles&)> act, int nth = 1);
  // Every call named `call` fails with `error` from the `nth` on.
  void fail(const std::string& call, int error, int nth = 1);
  void send_signal(int sig) { signal_ = sig; }
  // How many calls named `call` were made so far.
  int count(const std::string& call) const;
  bool unnamed_files = true;    // the file system has unnamed files
  bool rename_flags = true;     // and renames that swap or refuse to replace
  bool hard_links = true;       // and more than one name for a file
  replace::Names held_names = replace::Names::any;  // the names the file system holds
  bool owners = true;           // and owners and modes to change (FAT through FUSE has not)
  bool keeps_flushed_data = false;  // and keeps an unnamed file's flushed data once named
  bool entry_with_file = false;     // and writes a file's directory entry with the file (FAT)
  // Another program holds the file about to be replaced by a lease (open_replaced() finds
  // it) or a lock (lock_replaced() does), and lets go of it after that many pauses; -1:
  // never.
  int lease_held_for = 0;
  int lock_held_for = 0;
  std::vector<std::string> calls;  // every call made, in order

  // The seam.
  int status_of_path(const std::string& path, replace::Status& st) override;
  int status_of_entry(const std::string& path, replace::Status& st) override;
  int read_link(const std::string& path, std::string& target) override;
  int open_directory(const std::string& path, replace::Handle& dir) override;
  int list(replace::Handle dir, std::vector<std::string>& names) override;
  replace::Names names_held(replace::Handle) override { return held_names; }
  int append_only(replace::Handle dir, bool& yes) override;
  int open_device(const std::string& path, replace::Handle& fd) override;
  int status_of(replace::Handle h, replace::Status& st) override;
  int status_at(replace::Handle dir, const std::string& name, replace::Status& st) override;
  int may_write(replace::Handle dir, const std::string& name) override;
  int create_unnamed(replace::Handle dir, std::uint32_t mode, replace::Handle& fd) override;
  int create_named(replace::Handle dir, const std::string& name, std::uint32_t mode,
                   replace::Handle& fd) override;
  int give_name(replace::Handle fd, replace::Handle dir, const std::string& name) override;
  void set_pending(replace::Handle dir, const std::string* name,
                   const replace::FileId& ours) override;
  int open_replaced(replace::Handle dir, const std::string& name, replace::Handle& fd) override;
  int lock_replaced(replace::Handle fd) override;
  void pause(std::chrono::milliseconds moment) override;
  int set_owner(replace::Handle fd, std::optional<std::uint32_t> owner,
                std::uint32_t group) override;
  int set_mode(replace::Handle fd, std::uint32_t mode) override;
  int load_copiers(replace::Handle from, replace::Handle to, std::string& library,
                   std::string& why) override;
  int copy_acl(replace::Handle from, replace::Handle to) override;
  int copy_attributes(replace::Handle from, replace::Handle to) override;
  std::uint32_t runner() override { return runner_; }
  int rename(replace::Handle dir, const std::string& from, const std::string& to,
             replace::Rename how) override;
  int remove(replace::Handle dir, const std::string& name) override;
  int reserve(replace::Handle fd, std::uint64_t n) override;
  int write(replace::Handle fd, const unsigned char* data, std::size_t n,
            std::uint64_t at) override;
  int cut(replace::Handle fd, std::uint64_t size) override;
  int flush(replace::Handle fd) override;
  bool naming_keeps_flushed_data(replace::Handle) override { return keeps_flushed_data; }
  bool entry_flushed_with_file(replace::Handle) override { return entry_with_file; }
  int flush_directory(replace::Handle dir, replace::Handle file) override;
  int close(replace::Handle h) override;
  std::string current_directory() override { return "/w"; }
  std::string temporary_name() override;
  void catch_signals() override;
  void hold_signals() override;
  int signal_waiting() override;

  // What a signal or a sudden end would remove now, as the program does: the pending name,
  // while it is still the file recorded with it.
  void remove_pending();
  // Handles still open.
  std::size_t open_handles() const { return handles_.size(); }

 private:
  struct Node {
    replace::Kind kind;
    std::uint32_t mode;
    std::uint32_t owner, group;
    std::string data;             // a file's bytes, a link's target
    std::map<std::string, int> entries;  // a directory's
    int parent = -1;              // a directory's
    std::int64_t changed = 0;
    std::int64_t modified = 0;
    int links = 0;
    bool append_only = false;
    std::string acl;
    std::map<std::string, std::string> attributes;
  };
  struct Where {
    int directory = -1;
    std::string name;
    int node = -1;  // -1: no such entry
  };

  int call(const std::string& name);
  bool held(int held_for) const;
  int walk(const std::string& path, bool follow_last, Where& where, int depth = 0) const;
  std::string path_of_directory(int dir) const;
  int make(replace::Kind kind, std::uint32_t mode, std::uint32_t owner);
  replace::Status status_of_node(int node) const;
  void touch(int node) { nodes_[static_cast<std::size_t>(node)].changed = ++clock_; }
  Node& node(int n) { return nodes_[static_cast<std::size_t>(n)]; }
  const Node& node(int n) const { return nodes_[static_cast<std::size_t>(n)]; }
  int handle_node(replace::Handle h) const;
  Where must_walk(const std::string& path, bool follow_last) const;

  std::vector<Node> nodes_;
  std::map<replace::Handle, int> handles_;
  replace::Handle next_handle_ = 3;
  int cwd_;
  std::uint32_t runner_;
  std::int64_t clock_ = 1;
  int temporary_ = 0;
  int signal_ = 0;
  bool held_ = false;
  struct Pending {
    int directory;
    std::string name;
    replace::FileId ours;
  };
  std::optional<Pending> pending_;
  struct Hand {
    std::string call;
    int nth;
    std::function<void(FakeFiles&)> act;
  };
  std::vector<Hand> hands_;
  struct Fault {
    std::string call;
    int error;
    int nth;
  };
  std::vector<Fault> faults_;
  std::map<std::string, int> counts_;
  std::set<std::string> unlisted_;  // paths
};

}  // namespace test
