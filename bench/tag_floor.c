// The per-tag floor: the least a run has to do for each tag, in C. Reads a
// plain list written by the generator (first line the target prefix, then
// one "name<TAB>tag<TAB>source<TAB>platforms" line per tag, in build order)
// from the working directory and, for every tag, writes the Dockerfile,
// starts "docker" from PATH with /dev/null as standard input, waits for it,
// appends one build line to the day's log and removes the Dockerfile. The
// log gets the same start line and completion block as a real run.
//
//   bench_tag_floor [--vfork] LIST
//
// The child is started with posix_spawnp, or with --vfork by vfork and
// execvp with /dev/null opened once: glibc's posix_spawn resets every signal
// disposition in the child, some hundred and thirty system calls a start,
// which the second form leaves out.
#include <spawn.h>
#include <sys/wait.h>

#include "floor_common.h"

extern char** environ;

static char* nextField(char** cursor, char separator) {
  char* field = *cursor;
  char* end = strchr(field, separator);
  if (end == NULL) {
    *cursor = field + strlen(field);
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return field;
}

// Starts "docker" from PATH with standard input from devNull and waits for
// it; returns the wait status, or -1 when it could not be started.
static int spawnWithVfork(char** childArgv, int devNull) {
  pid_t pid = vfork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(devNull, 0);
    execvp("docker", childArgv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

static int spawnWithPosixSpawn(char** childArgv, const posix_spawn_file_actions_t* actions) {
  pid_t pid;
  if (posix_spawnp(&pid, "docker", actions, NULL, childArgv, environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int main(int argc, char** argv) {
  int useVfork = argc == 3 && strcmp(argv[1], "--vfork") == 0;
  if (argc != 2 && !useVfork) {
    fprintf(stderr, "usage: bench_tag_floor [--vfork] LIST\n");
    return 2;
  }
  const char* listPath = argv[argc - 1];
  FloorInstant runStart = floorNow();
  int logFd = floorOpenLog(&runStart);
  if (logFd < 0) return 1;
  floorStartLine(logFd, &runStart);

  size_t length = 0;
  char* list = floorReadFile(listPath, &length);
  if (list == NULL) return 1;
  list[length] = '\0';

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return 1;

  char* cursor = list;
  char* target = nextField(&cursor, '\n');
  long totalImages = 0;
  long totalTags = 0;
  const char* previousName = "";
  int imageBuilt = 0;
  char path[4096];
  char content[4096];
  char reference[4096];
  char line[8192];
  while (*cursor != '\0') {
    char* row = nextField(&cursor, '\n');
    char* name = nextField(&row, '\t');
    char* tag = nextField(&row, '\t');
    char* source = nextField(&row, '\t');
    char* platforms = row;
    if (strcmp(name, previousName) != 0) {
      if (imageBuilt) totalImages++;
      imageBuilt = 0;
      previousName = name;
    }
    totalTags++;

    snprintf(path, sizeof path, "Dockerfile.%s:%s", name, tag);
    int n = snprintf(content, sizeof content, "FROM %s:%s\n", source, tag);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    floorWrite(fd, content, (size_t)n);
    close(fd);

    snprintf(reference, sizeof reference, "%s/%s:%s", target, name, tag);
    char* childArgv[] = {"docker", "buildx",  "build", "--push", "--platform", platforms,
                         "-t",     reference, "-f",    path,     ".",          NULL};
    FloorInstant buildStart = floorNow();
    int status =
        useVfork ? spawnWithVfork(childArgv, devNull) : spawnWithPosixSpawn(childArgv, &actions);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    int64_t duration = floorNow().MonotonicNs - buildStart.MonotonicNs;

    size_t used = floorTimestamp(&buildStart, line, sizeof line);
    used += (size_t)snprintf(line + used, sizeof line - used,
                             " | Image: %s | Tag: %s | Platforms: %s | Pushed to: %s | Duration: ",
                             name, tag, platforms, reference);
    used += floorDuration(duration, line + used, sizeof line - used - 1);
    line[used++] = '\n';
    floorWrite(logFd, line, used);
    unlink(path);
    imageBuilt = 1;
  }
  if (imageBuilt) totalImages++;
  posix_spawn_file_actions_destroy(&actions);
  close(devNull);

  floorCompletion(logFd, &runStart, totalImages, totalTags);
  close(logFd);
  free(list);
  return 0;
}
