/* A stand-in for the docker client in end-to-end tests. Each call is
 * recorded in $FAKE_CALLS/<n>/ (argv, the Dockerfile named by -f, what
 * standard input is, the open descriptors, its own and its parent's ignored
 * and blocked signals), then the call acts as $FAKE_PLAN says for its target
 * reference:
 *   <ref> exit <n>          exit with status n
 *   <ref> signal <n>        kill itself with signal n
 *   <ref> dir-dockerfile    replace the Dockerfile by a non-empty directory
 *   <ref> squeeze-parent <n> limit the parent's address space to what it
 *                           maps now and n bytes more
 * A reference the plan does not name exits 0. It also prints one line to
 * standard output and one to standard error. A file size limit below the
 * hard one is lifted first, so that a test can limit the log alone. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

static void die(const char* what) {
  fprintf(stderr, "fake docker: %s: %s\n", what, strerror(errno));
  exit(99);
}

static FILE* record(const char* dir, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "we");
  if (!f) die(path);
  return f;
}

static void copySignalLines(const char* status, FILE* to) {
  FILE* in = fopen(status, "re");
  if (!in) die(status);
  char line[512];
  while (fgets(line, sizeof line, in)) {
    if (strncmp(line, "SigIgn:", 7) == 0 || strncmp(line, "SigBlk:", 7) == 0) fputs(line, to);
  }
  fclose(in);
}

/* The parent's address space as mapped now, in bytes. */
static unsigned long long parentVmSize(void) {
  char path[64], line[512];
  snprintf(path, sizeof path, "/proc/%d/status", (int)getppid());
  FILE* in = fopen(path, "re");
  if (!in) die(path);
  unsigned long long kb = 0;
  while (fgets(line, sizeof line, in)) {
    if (sscanf(line, "VmSize: %llu kB", &kb) == 1) break;
  }
  fclose(in);
  return kb * 1024;
}

static int nextCall(const char* calls) {
  char path[4096];
  snprintf(path, sizeof path, "%s/count", calls);
  int n = 0;
  FILE* f = fopen(path, "re");
  if (f) {
    if (fscanf(f, "%d", &n) != 1) n = 0;
    fclose(f);
  }
  n++;
  f = fopen(path, "we");
  if (!f) die(path);
  fprintf(f, "%d\n", n);
  fclose(f);
  return n;
}

int main(int argc, char** argv) {
  struct rlimit fsize;
  if (getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != fsize.rlim_max) {
    fsize.rlim_cur = fsize.rlim_max;
    setrlimit(RLIMIT_FSIZE, &fsize);
  }
  const char* calls = getenv("FAKE_CALLS");
  if (!calls) {
    fprintf(stderr, "fake docker: FAKE_CALLS is not set\n");
    return 98;
  }
  char dir[4096];
  snprintf(dir, sizeof dir, "%s/%d", calls, nextCall(calls));
  if (mkdir(dir, 0755) != 0) die(dir);

  FILE* f = record(dir, "argv");
  for (int i = 0; i < argc; i++) fprintf(f, "%s\n", argv[i]);
  fclose(f);

  const char* ref = argc > 7 ? argv[7] : "";
  const char* dockerfile = argc > 9 ? argv[9] : "";
  f = record(dir, "dockerfile");
  FILE* in = fopen(dockerfile, "re");
  if (in) {
    int c;
    while ((c = fgetc(in)) != EOF) fputc(c, f);
    fclose(in);
  } else {
    fprintf(f, "(cannot open %s)\n", dockerfile);
  }
  fclose(f);

  char link[4096];
  f = record(dir, "fds");
  DIR* d = opendir("/proc/self/fd");
  if (!d) die("/proc/self/fd");
  int own = dirfd(d);
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == own || atoi(e->d_name) == fileno(f)) continue;
    char p[300];
    snprintf(p, sizeof p, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(p, link, sizeof link - 1);
    link[n < 0 ? 0 : n] = '\0';
    fprintf(f, "%s %s\n", e->d_name, link);
  }
  closedir(d);
  fclose(f);

  f = record(dir, "status");
  copySignalLines("/proc/self/status", f);
  fclose(f);
  char parentStatus[64];
  snprintf(parentStatus, sizeof parentStatus, "/proc/%d/status", (int)getppid());
  f = record(dir, "parent_status");
  copySignalLines(parentStatus, f);
  fclose(f);

  printf("out %s\n", ref);
  fflush(stdout);
  fprintf(stderr, "err %s\n", ref);

  const char* plan = getenv("FAKE_PLAN");
  in = plan ? fopen(plan, "re") : NULL;
  if (!in) return 0;
  char planRef[2048], action[64], line[4096];
  long long arg = 0;
  while (fgets(line, sizeof line, in)) {
    arg = 0;
    if (sscanf(line, "%2047s %63s %lld", planRef, action, &arg) < 2) continue;
    if (strcmp(planRef, ref) != 0) continue;
    fclose(in);
    if (strcmp(action, "exit") == 0) return (int)arg;
    if (strcmp(action, "signal") == 0) {
      signal((int)arg, SIG_DFL);
      kill(getpid(), (int)arg);
      pause();
    }
    if (strcmp(action, "squeeze-parent") == 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = parentVmSize() + (rlim_t)arg;
      if (prlimit(getppid(), RLIMIT_AS, &limit, NULL) != 0) die("prlimit");
      return 0;
    }
    if (strcmp(action, "dir-dockerfile") == 0) {
      if (unlink(dockerfile) != 0 || mkdir(dockerfile, 0755) != 0) die(dockerfile);
      fclose(record(dockerfile, "keep"));
      return 0;
    }
    return 97;
  }
  fclose(in);
  return 0;
}
