/* The yardstick for whole-process page requests: a minimal CGI program in
 * C. It reads the same request environment as the real program (and the
 * body it announces), then prints a page of the size given as its only
 * argument: the status line, the headers and a body, together that many
 * bytes. Everything it does is what any CGI program must do. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *const kVariables[] = {
    "REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH", "SERVER_PROTOCOL", "SERVER_NAME",
    "SERVER_PORT",    "SCRIPT_NAME",  "REQUEST_URI",  "REMOTE_ADDR",    "HTTP_COOKIE",     "QUORVELAN_VAR_DIR",
};

int main(int argc, char **argv) {
  size_t total = argc > 1 ? strtoul(argv[1], NULL, 10) : 4096;
  size_t seen = 0;
  for (size_t i = 0; i < sizeof kVariables / sizeof kVariables[0]; ++i) {
    const char *v = getenv(kVariables[i]);
    if (v != NULL) seen += strlen(v);
  }
  if (getenv("REQUEST_METHOD") == NULL) return 1;

  const char *length = getenv("CONTENT_LENGTH");
  size_t want = length != NULL ? strtoul(length, NULL, 10) : 0;
  char buf[4096];
  while (want > 0) {
    ssize_t n = read(0, buf, want < sizeof buf ? want : sizeof buf);
    if (n <= 0) break;
    want -= (size_t)n;
  }

  static const char kHead[] =
      "Status: 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n\r\n";
  size_t head = sizeof kHead - 1;
  size_t bodySize = total > head ? total - head : 0;
  char *page = malloc(bodySize + 1);
  if (page == NULL) return 1;
  for (size_t i = 0; i < bodySize; ++i) page[i] = (char)('a' + (i + seen) % 26);
  fwrite(kHead, 1, head, stdout);
  fwrite(page, 1, bodySize, stdout);
  free(page);
  return fflush(stdout) == 0 ? 0 : 1;
}
