/* A stand-in for the docker client in end-to-end tests. Each call is
 * recorded in $FAKE_CALLS/<n>/ (argv, the Dockerfile named by -f, what
 * standard input is, the open descriptors, the ignored-signal mask), then
 * the call acts as $FAKE_PLAN says for its target reference:
 *   <ref> exit <n>        exit with status n
 *   <ref> signal <n>      kill itself with signal n
 *   <ref> dir-dockerfile  replace the Dockerfile by a non-empty directory
 *   <ref> kill-parent <n> send signal n to the process that started it
 * A reference the plan does not name exits 0. It also prints one line to
 * standard output and one to standard error. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
  in = fopen("/proc/self/status", "re");
  if (!in) die("/proc/self/status");
  char line[512];
  while (fgets(line, sizeof line, in)) {
    if (strncmp(line, "SigIgn:", 7) == 0 || strncmp(line, "SigBlk:", 7) == 0) fputs(line, f);
  }
  fclose(in);
  fclose(f);

  printf("out %s\n", ref);
  fflush(stdout);
  fprintf(stderr, "err %s\n", ref);

  const char* plan = getenv("FAKE_PLAN");
  in = plan ? fopen(plan, "re") : NULL;
  if (!in) return 0;
  char planRef[2048], action[64];
  int arg = 0;
  while (fgets(line, sizeof line, in)) {
    arg = 0;
    if (sscanf(line, "%2047s %63s %d", planRef, action, &arg) < 2) continue;
    if (strcmp(planRef, ref) != 0) continue;
    fclose(in);
    if (strcmp(action, "exit") == 0) return arg;
    if (strcmp(action, "signal") == 0) {
      signal(arg, SIG_DFL);
      kill(getpid(), arg);
      pause();
    }
    if (strcmp(action, "kill-parent") == 0) {
      kill(getppid(), arg);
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
