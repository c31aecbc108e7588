#include "program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support.h"

namespace fs = std::filesystem;

namespace test {

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs in the child between fork and exec: only plain system calls.
[[noreturn]] void become_program(const Sandbox& box, const Launch& launch,
                                 const std::vector<char*>& argv, const std::string& in_path) {
  if (chdir(box.dir().c_str()) != 0) _exit(120);
  umask(launch.umask);
  if (launch.file_size_limit >= 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(launch.file_size_limit),
                       static_cast<rlim_t>(launch.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  const int in = open(in_path.c_str(), O_RDONLY);
  const std::string out_path =
      launch.stdout_path.empty() ? (box.root() / "stdout").string() : launch.stdout_path;
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open((box.root() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(121);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  close(in);
  close(out);
  close(err);
  if (launch.stdout_closed) close(1);
  execv(argv[0], argv.data());
  _exit(122);
}

}  // namespace

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "kirdeco-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  dir_ = root_ / "work";
  fs::create_directory(dir_);
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

void Sandbox::write(const std::string& name, const std::string& bytes) const {
  std::ofstream(dir_ / name, std::ios::binary) << bytes;
}

std::optional<std::string> Sandbox::read(const std::string& name) const {
  if (!fs::exists(dir_ / name)) return std::nullopt;
  return slurp(dir_ / name);
}

std::set<std::string> Sandbox::names() const {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_))
    names.insert(entry.path().filename().string());
  return names;
}

Child::Child(const Sandbox& box, const Launch& launch) : box_(box) {
  std::vector<std::string> words{KIRDECO_BINARY};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const std::string in_path = (box.root() / "stdin").string();
  std::ofstream(in_path, std::ios::binary) << launch.typed;
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) become_program(box, launch, argv, in_path);
}

Result Child::wait() {
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) throw std::runtime_error("waitpid");
  Result r;
  if (WIFEXITED(status)) r.exit = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = slurp(box_.root() / "stdout");
  r.err = slurp(box_.root() / "stderr");
  return r;
}

void check(const Case& c) {
  SCOPED_TRACE(c.what);
  Sandbox box;
  for (const auto& [name, bytes] : c.before) box.write(name, bytes);
  if (c.prepare) c.prepare(box);
  std::set<std::string> names = box.names();
  const Result r = run(box, c.launch);
  if (c.console) {
    EXPECT_EQ(hex(r.out), hex(*c.console));
  }
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.exit, c.exit);
  std::set<std::string> changed;
  for (const auto& [name, bytes] : c.after) {
    changed.insert(name);
    const std::optional<std::string> got = box.read(name);
    EXPECT_EQ(got.has_value(), bytes.has_value()) << name;
    if (got && bytes) {
      EXPECT_EQ(hex(*got), hex(*bytes)) << name;
    }
    if (bytes) {
      names.insert(name);
    } else {
      names.erase(name);
    }
  }
  for (const auto& [name, bytes] : c.before) {  // the input, and every other file, as it was
    if (!changed.contains(name)) {
      EXPECT_EQ(hex(box.read(name).value_or("(gone)")), hex(bytes)) << name;
    }
  }
  EXPECT_EQ(box.names(), names);  // and nothing else is left behind
}

}  // namespace test
