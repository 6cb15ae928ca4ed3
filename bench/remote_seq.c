/* The sequential client that republish-check --remote is measured against:
 * one request at a time over one kept-alive connection, the registry's /v2/
 * once and then the manifest of every tag named on standard input (one
 * "REPOSITORY:TAG" a line), with the same Accept header. Prints the number
 * of manifests it got; exits 1 when one was not there.
 *
 *   remote_seq http://127.0.0.1:PORT <tags
 */
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

static size_t discard(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  return size * count;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: remote_seq BASE_URL <tags\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  struct curl_slist* headers =
      curl_slist_append(NULL,
                        "Accept: application/vnd.oci.image.index.v1+json, "
                        "application/vnd.docker.distribution.manifest.list.v2+json, "
                        "application/vnd.oci.image.manifest.v1+json, "
                        "application/vnd.docker.distribution.manifest.v2+json");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  char url[4096];
  snprintf(url, sizeof url, "%s/v2/", argv[1]);
  curl_easy_setopt(easy, CURLOPT_URL, url);
  if (curl_easy_perform(easy) != CURLE_OK) return 1;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  char line[1024];
  int got = 0;
  int missing = 0;
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = '\0';
    char* colon = strrchr(line, ':');
    if (colon == NULL) continue;
    *colon = '\0';
    snprintf(url, sizeof url, "%s/v2/%s/manifests/%s", argv[1], line, colon + 1);
    curl_easy_setopt(easy, CURLOPT_URL, url);
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    }
    if (status == 200) {
      ++got;
    } else {
      ++missing;
    }
  }
  printf("%d\n", got);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return missing == 0 ? 0 : 1;
}
