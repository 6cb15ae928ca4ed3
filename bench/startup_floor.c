// The start-up floor: what a run with an empty image list has to do at the
// least. Opens the day's build log for appending and writes the start line
// and the four completion lines, each with a write of its own.
#include "floor_common.h"

int main(void) {
  FloorInstant start = floorNow();
  int logFd = floorOpenLog(&start);
  if (logFd < 0) return 1;
  floorStartLine(logFd, &start);
  floorCompletion(logFd, &start, 0, 0);
  close(logFd);
  return 0;
}
