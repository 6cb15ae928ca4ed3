// Writes realistic image lists for the benchmarks, the same bytes for the
// same arguments.
//
//   bench_gen_images decode BYTES OUT
//     A block-style list of at least BYTES bytes: plain and quoted tags,
//     "from" on about half of the images, shared platform lists through
//     anchors and aliases beside explicit flow and block lists, and comments.
//     One last image has "tags" as a plain scalar, so a decoder has to read
//     everything and then fail with a type error; its line number is printed
//     on standard output.
//
//   bench_gen_images tags IMAGES TAGS OUT LIST
//     IMAGES images with TAGS tags each, every tag distinct within its image,
//     written to OUT; LIST gets the same tags as plain lines for the C floor:
//     the target first, then "name<TAB>tag<TAB>source<TAB>platforms".
//
// Lists of unusual but legal shapes, which find the costs that grow with
// something other than the file's size:
//
//   bench_gen_images type-errors IMAGES OUT
//     IMAGES images, each with "tags" as a plain scalar: as many type
//     errors. Prints the line of the last one.
//
//   bench_gen_images aliases BYTES ALIASES OUT
//     One scalar of BYTES bytes under an anchor and a flow list of ALIASES
//     aliases to it as one tag's platforms.
//
//   bench_gen_images flow ITEM SEPARATOR BYTES OUT
//     One tag whose platforms are a flow list of at least BYTES bytes, ITEM
//     again and again with SEPARATOR between, followed by the image with the
//     type error of "decode"; prints its line.
//
//   bench_gen_images valid-flow ITEM SEPARATOR BYTES OUT
//     The same list without the image after it: a valid list, whose run
//     forms its command; prints the number of items.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char kTarget[] = "registry.example.internal/mirror";

static const char* const kBases[] = {
    "nginx",      "redis",           "postgres", "alpine",        "busybox", "node",
    "python",     "tomcat",          "rabbitmq", "memcached",     "traefik", "grafana",
    "prometheus", "envoy",           "haproxy",  "mariadb",       "httpd",   "ubuntu",
    "debian",     "eclipse-temurin", "mongo",    "elasticsearch", "vault",   "consul",
    "caddy",      "minio",           "keycloak", "telegraf",
};
enum { kBaseCount = sizeof kBases / sizeof kBases[0] };

static const char* const kRegistries[] = {
    "docker.io/library",
    "ghcr.io/acme-platform",
    "quay.io/infra",
    "public.ecr.aws/docker/library",
};
enum { kRegistryCount = sizeof kRegistries / sizeof kRegistries[0] };

// Platform lists; 1 is the one anchored as "std" and 3 the one anchored as
// "all" at the top of every generated file.
static const char* const kPlatformLists[][6] = {
    {"linux/amd64", NULL},
    {"linux/amd64", "linux/arm64", NULL},
    {"linux/amd64", "linux/arm64", "linux/arm/v7", NULL},
    {"linux/amd64", "linux/arm64", "linux/arm/v7", "linux/ppc64le", "linux/s390x", NULL},
    {"linux/arm64", NULL},
    {"linux/amd64", "linux/386", NULL},
    {"linux/amd64", "linux/arm64", "linux/riscv64", NULL},
};
enum { kListCount = sizeof kPlatformLists / sizeof kPlatformLists[0], kStd = 1, kAll = 3 };

static uint64_t rngState = 0x2545f4914f6cdd1dULL;

// splitmix64: small, fast and the same everywhere.
static uint64_t nextRandom(void) {
  uint64_t z = (rngState += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

static unsigned randomBelow(unsigned n) { return (unsigned)(nextRandom() % n); }

typedef struct {
  FILE* File;
  long Bytes;
  long Lines;
} Out;

static void emit(Out* out, const char* text) {
  size_t n = strlen(text);
  fwrite(text, 1, n, out->File);
  out->Bytes += (long)n;
  for (size_t i = 0; i < n; i++) {
    if (text[i] == '\n') out->Lines++;
  }
}

static void emitf(Out* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

static void emitf(Out* out, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  emit(out, buffer);
}

static void joinList(int list, char* out, size_t size, const char* separator) {
  out[0] = '\0';
  for (int i = 0; kPlatformLists[list][i] != NULL; i++) {
    if (i > 0) strncat(out, separator, size - strlen(out) - 1);
    strncat(out, kPlatformLists[list][i], size - strlen(out) - 1);
  }
}

static void emitHeader(Out* out) {
  char std[256];
  char all[256];
  joinList(kStd, std, sizeof std, ", ");
  joinList(kAll, all, sizeof all, ", ");
  emit(out, "# Images mirrored into the internal registry, rebuilt for every platform\n");
  emit(out, "# the teams deploy on. Shared platform sets are anchored once below.\n");
  emitf(out, "target: %s\n", kTarget);
  emit(out, "platform-sets:\n");
  emitf(out, "  std: &std [%s]\n", std);
  emitf(out, "  all: &all [%s]\n", all);
  emit(out, "images:\n");
}

// Writes the "platforms" entry of one tag of image number image and returns
// the list it stands for; *imageAnchor is the list anchored within the
// current image, or -1 before the image has one. Anchor names are unique in
// the file, as some YAML loaders refuse a name marked twice.
static int emitPlatforms(Out* out, unsigned image, int* imageAnchor) {
  unsigned pick = randomBelow(100);
  if (pick < 4) {
    emit(out, "        platforms: *std\n");
    return kStd;
  }
  if (pick < 6) {
    emit(out, "        platforms: *all\n");
    return kAll;
  }
  if (pick < 8 && *imageAnchor >= 0) {
    emitf(out, "        platforms: *p%u\n", image);
    return *imageAnchor;
  }
  int list = (int)randomBelow(kListCount);
  char joined[256];
  if (pick < 62 || (pick >= 92 && *imageAnchor >= 0)) {
    joinList(list, joined, sizeof joined, ", ");
    emitf(out, "        platforms: [%s]\n", joined);
  } else if (pick < 92) {
    emit(out, "        platforms:\n");
    for (int i = 0; kPlatformLists[list][i] != NULL; i++) {
      emitf(out, "          - %s\n", kPlatformLists[list][i]);
    }
  } else {
    joinList(list, joined, sizeof joined, ", ");
    emitf(out, "        platforms: &p%u [%s]\n", image, joined);
    *imageAnchor = list;
  }
  return list;
}

// Forms the text of tag number index of an image and writes it as the
// "tag" entry, plain or quoted; text gets the decoded value.
static void emitTag(Out* out, unsigned index, char* text, size_t size) {
  unsigned minor = index;
  switch (randomBelow(8)) {
    case 0:
      snprintf(text, size, "1.%u", minor * 10 + 20);  // 1.20, 1.30: plain, looks like a float
      break;
    case 1:
      snprintf(text, size, "%u.%u.%u", 2 + randomBelow(3), minor, randomBelow(12));
      break;
    case 2:
      snprintf(text, size, "v%u.%u.0", 1 + randomBelow(4), minor);
      break;
    case 3:
      snprintf(text, size, "%u.%u-alpine", 3 + randomBelow(2), minor);
      break;
    case 4:
      snprintf(text, size, "2024.%02u.%u", 1 + randomBelow(12), minor);
      break;
    case 5:
      snprintf(text, size, "%u.%u-bookworm", 1 + randomBelow(20), minor);
      break;
    case 6:
      snprintf(text, size, "1.%u", minor * 10 + 21);
      break;
    default:
      snprintf(text, size, "%u.%u", 10 + randomBelow(8), minor);
      break;
  }
  if (index == 0 && randomBelow(4) == 0) snprintf(text, size, "latest");
  switch (randomBelow(6)) {
    case 0:
      emitf(out, "      - tag: \"%s\"\n", text);
      break;
    case 1:
      emitf(out, "      - tag: '%s'\n", text);
      break;
    default:
      emitf(out, "      - tag: %s\n", text);
      break;
  }
}

typedef struct {
  char Name[128];
  char Source[256];
} ImageHead;

static void emitImageHead(Out* out, unsigned index, ImageHead* head) {
  const char* base = kBases[index % kBaseCount];
  unsigned round = index / kBaseCount;
  if (round == 0) {
    snprintf(head->Name, sizeof head->Name, "%s", base);
  } else {
    snprintf(head->Name, sizeof head->Name, "%s-%u", base, round);
  }
  if (randomBelow(12) == 0) emit(out, "  # kept in step with the upstream release cadence\n");
  emitf(out, "  - name: %s\n", head->Name);
  if (randomBelow(2) == 0) {
    snprintf(head->Source, sizeof head->Source, "%s/%s", kRegistries[randomBelow(kRegistryCount)],
             base);
    emitf(out, "    from: %s\n", head->Source);
  } else {
    snprintf(head->Source, sizeof head->Source, "%s", head->Name);
  }
  emit(out, "    tags:\n");
}

static FILE* openOut(const char* path) {
  FILE* file = fopen(path, "we");
  if (file == NULL) {
    fprintf(stderr, "bench_gen_images: open %s: %s\n", path, strerror(errno));
    exit(1);
  }
  return file;
}

static void closeOut(FILE* file, const char* path) {
  if (ferror(file) || fclose(file) != 0) {
    fprintf(stderr, "bench_gen_images: write %s: %s\n", path, strerror(errno));
    exit(1);
  }
}

static int generateDecode(long bytes, const char* path) {
  Out out = {openOut(path), 0, 0};
  emitHeader(&out);
  char text[128];
  for (unsigned image = 0; out.Bytes < bytes; image++) {
    ImageHead head;
    emitImageHead(&out, image, &head);
    int imageAnchor = -1;
    unsigned tags = 1 + randomBelow(10);
    for (unsigned tag = 0; tag < tags; tag++) {
      emitTag(&out, tag, text, sizeof text);
      emitPlatforms(&out, image, &imageAnchor);
    }
  }
  emit(&out, "  - name: retired-base\n");
  emit(&out, "    tags: latest\n");
  closeOut(out.File, path);
  printf("%ld\n", out.Lines);
  return 0;
}

static int generateTags(unsigned images, unsigned tagsPerImage, const char* path,
                        const char* listPath) {
  Out out = {openOut(path), 0, 0};
  FILE* list = openOut(listPath);
  fprintf(list, "%s\n", kTarget);
  emitHeader(&out);
  char text[128];
  char platforms[256];
  for (unsigned image = 0; image < images; image++) {
    ImageHead head;
    emitImageHead(&out, image, &head);
    int imageAnchor = -1;
    for (unsigned tag = 0; tag < tagsPerImage; tag++) {
      emitTag(&out, tag, text, sizeof text);
      int chosen = emitPlatforms(&out, image, &imageAnchor);
      joinList(chosen, platforms, sizeof platforms, ",");
      fprintf(list, "%s\t%s\t%s\t%s\n", head.Name, text, head.Source, platforms);
    }
  }
  closeOut(out.File, path);
  closeOut(list, listPath);
  return 0;
}

static int generateTypeErrors(long images, const char* path) {
  Out out = {openOut(path), 0, 0};
  emit(&out, "images:\n");
  for (long image = 0; image < images; image++) {
    emitf(&out, "  - name: image%ld\n", image);
    emit(&out, "    tags: latest\n");
  }
  closeOut(out.File, path);
  printf("%ld\n", out.Lines);
  return 0;
}

static int generateAliases(long bytes, long aliases, const char* path) {
  Out out = {openOut(path), 0, 0};
  emit(&out, "text: &a ");
  for (long i = 0; i < bytes; i++) fputc('x', out.File);
  out.Bytes += bytes;
  emitf(&out, "\ntarget: %s\nimages:\n  - name: nginx\n    tags:\n", kTarget);
  emit(&out, "      - tag: latest\n        platforms: [");
  for (long i = 0; i < aliases; i++) emit(&out, i == 0 ? "*a" : ", *a");
  emit(&out, "]\n");
  closeOut(out.File, path);
  return 0;
}

static int generateFlow(const char* item, const char* separator, long bytes, int valid,
                        const char* path) {
  Out out = {openOut(path), 0, 0};
  emitf(&out, "target: %s\nimages:\n  - name: nginx\n    tags:\n", kTarget);
  emit(&out, "      - tag: latest\n        platforms: [");
  emit(&out, item);
  long items = 1;
  while (out.Bytes < bytes) {
    emit(&out, separator);
    emit(&out, item);
    items++;
  }
  emit(&out, "]\n");
  if (!valid) {
    emit(&out, "  - name: retired-base\n");
    emit(&out, "    tags: latest\n");
  }
  closeOut(out.File, path);
  printf("%ld\n", valid ? items : out.Lines);
  return 0;
}

static long parseCount(const char* text) {
  char* end = NULL;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) {
    fprintf(stderr, "bench_gen_images: not a count: %s\n", text);
    exit(2);
  }
  return value;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "decode") == 0) {
    return generateDecode(parseCount(argv[2]), argv[3]);
  }
  if (argc == 6 && strcmp(argv[1], "tags") == 0) {
    return generateTags((unsigned)parseCount(argv[2]), (unsigned)parseCount(argv[3]), argv[4],
                        argv[5]);
  }
  if (argc == 4 && strcmp(argv[1], "type-errors") == 0) {
    return generateTypeErrors(parseCount(argv[2]), argv[3]);
  }
  if (argc == 5 && strcmp(argv[1], "aliases") == 0) {
    return generateAliases(parseCount(argv[2]), parseCount(argv[3]), argv[4]);
  }
  if (argc == 6 && strcmp(argv[1], "flow") == 0) {
    return generateFlow(argv[2], argv[3], parseCount(argv[4]), 0, argv[5]);
  }
  if (argc == 6 && strcmp(argv[1], "valid-flow") == 0) {
    return generateFlow(argv[2], argv[3], parseCount(argv[4]), 1, argv[5]);
  }
  fprintf(stderr,
          "usage: bench_gen_images decode BYTES OUT\n"
          "       bench_gen_images tags IMAGES TAGS OUT LIST\n"
          "       bench_gen_images type-errors IMAGES OUT\n"
          "       bench_gen_images aliases BYTES ALIASES OUT\n"
          "       bench_gen_images flow ITEM SEPARATOR BYTES OUT\n"
          "       bench_gen_images valid-flow ITEM SEPARATOR BYTES OUT\n");
  return 2;
}
