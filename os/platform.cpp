/*
 * Holds what both systems do alike, built on the primitives in platform::os: failure lines,
 * complete writes, name checks and temporary names. A failure goes through fatal(), which removes
 * the unfinished output, reports and exits. The two checks end the same way, so their caller goes
 * on with a text that passed.
 */
#include "os/platform.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "dialogue/console.h"
#include "dialogue/dialogue.h"
#include "os/platform_internal.h"
#include "replace/failure.h"

namespace platform {

void fatal(std::string_view what, std::string_view why) {
  // The threads of a conversion may fail at once: one of them reports, the others
  // wait for the end.
  static std::atomic_flag reported;
  if (reported.test_and_set())
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  // Before the report, which on Windows may wait for a key.
  os::remove_pending_output();
  notice(what, why);
  os::exit_failure();
}

// The reason is fetched before fatal() runs, whose own system calls could replace it.
void fatal_system(std::string_view what) { fatal(what, os::last_error()); }

void notice(std::string_view what, std::string_view why) {
  std::string message = "kirdeco: ";
  message.append(what).append(": ").append(why);
  os::report(console::visible(message));  // a name in it stays on the line and harmless
}

bool write_all(std::intptr_t handle, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // A short write goes on where it stopped: with 4 of 10 bytes done, 6 remain.
    const std::ptrdiff_t done = os::write_some(handle, p, n);
    if (done < 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

const std::string& checked_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) fatal(name, os::invalid_name_reason());
  return name;
}

void refuse_control_character(std::string_view line) {
  if (const char control = dialogue::control_character(line))
    fatal(translated("output file"),
          replace::fill(translated("the typed name holds the control character %s"),
                        {std::string(1, control)}));
}

std::string temporary_name() {
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char random[6];
  if (!os::random_bytes(random, sizeof random)) fatal_system(translated("random numbers"));
  std::string name = ".kirdeco-";
  // 64 divides 256, so no letter is favoured; byte 200 gives index 8, an I.
  for (const unsigned char r : random) name += letters[r % 64];
  return name;
}

}  // namespace platform
