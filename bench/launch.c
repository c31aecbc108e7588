// Starts a program RUNS times one after another with posix_spawnp, as a user's shell would
// without the shell's own start, and prints the mean microseconds a run took, from the
// first start to the last exit.
//
//   launch RUNS [-i INPUT] [-o OUTPUT] PROGRAM [ARGUMENT...]
//
// INPUT is the program's standard input, OUTPUT its standard output (created or truncated,
// /dev/null where none is given); in either, and in the arguments, "%d" is the number of the
// run, so that each run can have files of its own.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

// `pattern` with its "%d" replaced by n, in a buffer of the caller's.
static const char* numbered(const char* pattern, int n, char* buffer, size_t size) {
  const char* at = strstr(pattern, "%d");
  if (at == NULL) return pattern;
  snprintf(buffer, size, "%.*s%d%s", (int)(at - pattern), pattern, n, at + 2);
  return buffer;
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: launch RUNS [-i INPUT] [-o OUTPUT] PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const int runs = atoi(argv[1]);
  const char* input = NULL;
  const char* output = "/dev/null";
  int first = 2;
  for (; first + 1 < argc && argv[first][0] == '-'; first += 2) {
    if (strcmp(argv[first], "-i") == 0) input = argv[first + 1];
    else if (strcmp(argv[first], "-o") == 0) output = argv[first + 1];
    else break;
  }
  const int count = argc - first;
  char** args = calloc((size_t)count + 1, sizeof *args);
  char (*buffers)[4096] = calloc((size_t)count + 2, sizeof *buffers);
  if (args == NULL || buffers == NULL) return 1;

  const double start = now_us();
  for (int run = 0; run < runs; ++run) {
    for (int i = 0; i < count; ++i)
      args[i] = (char*)numbered(argv[first + i], run, buffers[i], sizeof buffers[i]);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (input != NULL)
      posix_spawn_file_actions_addopen(&files, 0, numbered(input, run, buffers[count], 4096),
                                       O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, numbered(output, run, buffers[count + 1], 4096),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    const int e = posix_spawnp(&pid, args[0], &files, NULL, args, environ);
    posix_spawn_file_actions_destroy(&files);
    int status;
    if (e != 0 || waitpid(pid, &status, 0) != pid) {
      fprintf(stderr, "launch: %s: %s\n", args[0], strerror(e != 0 ? e : errno));
      return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "launch: %s failed\n", args[0]);
      return 1;
    }
  }
  printf("%.1f\n", (now_us() - start) / runs);
  return 0;
}
