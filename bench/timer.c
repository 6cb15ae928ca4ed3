// Times whole-process runs for the benchmark suite.
//
//   bench_timer [-n REPS] [-C DIR] [-c CPU] [-v] -- PROGRAM [ARG...]
//
// Starts PROGRAM (an absolute or relative path, no PATH search) REPS times
// one after another, each with /dev/null as standard input and, unless -v is
// given, as standard output and standard error too. The runs are timed
// together with the monotonic clock, from before the first start to after
// the last wait. With -c the runs are held to that one CPU, which keeps
// migrations between cores out of the figures. Prints one line, "<nanoseconds> <max_rss_kib>",
// where the second figure is the largest ru_maxrss that wait4 reported for any of the runs. Exits
// 1, after saying why on standard error, when a run could not be started or did not exit with
// status 0, and 2 on a usage error.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <sched.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int64_t monotonicNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void usage(void) {
  fprintf(stderr, "usage: bench_timer [-n REPS] [-C DIR] [-c CPU] [-v] -- PROGRAM [ARG...]\n");
  exit(2);
}

int main(int argc, char** argv) {
  long reps = 1;
  const char* dir = NULL;
  long cpu = -1;
  int verbose = 0;
  int i = 1;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      i++;
      break;
    }
    if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      char* end = NULL;
      reps = strtol(argv[++i], &end, 10);
      if (*end != '\0' || reps < 1) usage();
    } else if (strcmp(argv[i], "-C") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
      char* end = NULL;
      cpu = strtol(argv[++i], &end, 10);
      if (*end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE) usage();
    } else if (strcmp(argv[i], "-v") == 0) {
      verbose = 1;
    } else {
      usage();
    }
  }
  if (i >= argc) usage();
  char** childArgv = argv + i;

  if (dir != NULL && chdir(dir) != 0) {
    fprintf(stderr, "bench_timer: chdir %s: %s\n", dir, strerror(errno));
    return 1;
  }

  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET((size_t)cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      fprintf(stderr, "bench_timer: pin to CPU %ld: %s\n", cpu, strerror(errno));
      return 1;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!verbose) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }

  long maxRss = 0;
  int64_t start = monotonicNs();
  for (long rep = 0; rep < reps; rep++) {
    pid_t pid;
    int rc = posix_spawn(&pid, childArgv[0], &actions, NULL, childArgv, environ);
    if (rc != 0) {
      fprintf(stderr, "bench_timer: spawn %s: %s\n", childArgv[0], strerror(rc));
      return 1;
    }
    int status = 0;
    struct rusage usage;
    pid_t waited;
    do {
      waited = wait4(pid, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
      fprintf(stderr, "bench_timer: wait4: %s\n", strerror(errno));
      return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (WIFSIGNALED(status)) {
        fprintf(stderr, "bench_timer: %s ended by signal %d\n", childArgv[0], WTERMSIG(status));
      } else {
        fprintf(stderr, "bench_timer: %s exited with status %d\n", childArgv[0],
                WEXITSTATUS(status));
      }
      return 1;
    }
    if (usage.ru_maxrss > maxRss) maxRss = usage.ru_maxrss;
  }
  int64_t elapsed = monotonicNs() - start;
  posix_spawn_file_actions_destroy(&actions);
  printf("%" PRId64 " %ld\n", elapsed, maxRss);
  return 0;
}
