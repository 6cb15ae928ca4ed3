// The decode floor: reads a file whole and runs libyaml's event loop over its
// bytes until the end of the stream, building nothing. Exits 0 when the whole
// stream parsed, 1 on a read or parse error.
//
//   bench_yaml_floor FILE
#include <yaml.h>

#include "floor_common.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bench_yaml_floor FILE\n");
    return 2;
  }
  size_t length = 0;
  char* data = floorReadFile(argv[1], &length);
  if (data == NULL) {
    fprintf(stderr, "bench_yaml_floor: read %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, (const unsigned char*)data, length);
  long events = 0;
  int ok = 1;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      fprintf(stderr, "bench_yaml_floor: line %lu: %s\n",
              (unsigned long)parser.problem_mark.line + 1,
              parser.problem != NULL ? parser.problem : "parse error");
      ok = 0;
      break;
    }
    events++;
    int done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (done) break;
  }
  yaml_parser_delete(&parser);
  free(data);
  if (getenv("BENCH_YAML_FLOOR_EVENTS") != NULL) printf("%ld\n", events);
  return ok ? 0 : 1;
}
