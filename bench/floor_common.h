// Small helpers shared by the C floor programs: whole-file reading, the
// timestamp and duration texts of the build log, and one-write line output.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  struct timespec Wall;
  int64_t MonotonicNs;
} FloorInstant;

static inline FloorInstant floorNow(void) {
  FloorInstant instant;
  clock_gettime(CLOCK_REALTIME, &instant.Wall);
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  instant.MonotonicNs = (int64_t)mono.tv_sec * 1000000000 + mono.tv_nsec;
  return instant;
}

// Writes the local time of instant as YYYY-MM-DDThh:mm:ss followed by Z or
// +hh:mm; returns the length.
static inline size_t floorTimestamp(const FloorInstant* instant, char* out, size_t size) {
  struct tm local;
  time_t seconds = instant->Wall.tv_sec;
  localtime_r(&seconds, &local);
  size_t n = strftime(out, size, "%Y-%m-%dT%H:%M:%S", &local);
  long offsetMinutes = local.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    n += (size_t)snprintf(out + n, size - n, "Z");
  } else {
    char sign = offsetMinutes < 0 ? '-' : '+';
    if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
    n += (size_t)snprintf(out + n, size - n, "%c%02ld:%02ld", sign, offsetMinutes / 60,
                          offsetMinutes % 60);
  }
  return n;
}

// A duration as milliseconds with its fraction, the usual form for the
// short builds measured here ("1.234567ms").
static inline size_t floorDuration(int64_t ns, char* out, size_t size) {
  int n =
      snprintf(out, size, "%lld.%06lldms", (long long)(ns / 1000000), (long long)(ns % 1000000));
  return (size_t)n;
}

static inline void floorWrite(int fd, const char* line, size_t length) {
  ssize_t rc;
  do {
    rc = write(fd, line, length);
  } while (rc < 0 && errno == EINTR);
}

static inline int floorOpenLog(const FloorInstant* start) {
  struct tm local;
  time_t seconds = start->Wall.tv_sec;
  localtime_r(&seconds, &local);
  char name[64];
  strftime(name, sizeof name, "build_%Y%m%d.log", &local);
  return open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static inline void floorStartLine(int logFd, const FloorInstant* start) {
  char line[128];
  size_t n = (size_t)snprintf(line, sizeof line, "Process started at: ");
  n += floorTimestamp(start, line + n, sizeof line - n);
  line[n++] = '\n';
  floorWrite(logFd, line, n);
}

static inline void floorCompletion(int logFd, const FloorInstant* start, long images, long tags) {
  FloorInstant end = floorNow();
  char line[128];
  size_t n = (size_t)snprintf(line, sizeof line, "Build completed at: ");
  n += floorTimestamp(&end, line + n, sizeof line - n);
  line[n++] = '\n';
  floorWrite(logFd, line, n);
  n = (size_t)snprintf(line, sizeof line, "Total images built: %ld\n", images);
  floorWrite(logFd, line, n);
  n = (size_t)snprintf(line, sizeof line, "Total tags processed: %ld\n", tags);
  floorWrite(logFd, line, n);
  n = (size_t)snprintf(line, sizeof line, "Total execution time: ");
  n += floorDuration(end.MonotonicNs - start->MonotonicNs, line + n, sizeof line - n - 1);
  line[n++] = '\n';
  floorWrite(logFd, line, n);
}

// Reads the whole file into a malloc'd buffer; returns NULL with errno set.
static inline char* floorReadFile(const char* path, size_t* length) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return NULL;
  }
  size_t capacity = (size_t)st.st_size + 1;
  char* data = malloc(capacity);
  size_t used = 0;
  for (;;) {
    if (used == capacity) {
      capacity *= 2;
      data = realloc(data, capacity);
    }
    ssize_t got = read(fd, data + used, capacity - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int saved = errno;
      free(data);
      close(fd);
      errno = saved;
      return NULL;
    }
    if (got == 0) break;
    used += (size_t)got;
  }
  close(fd);
  *length = used;
  return data;
}
