/* The libcurl functions the program calls, as one table of pointers. The
 * page program does not link libcurl and the TLS library: they live in a
 * shared module beside it (module.c), loaded on the first network call, so
 * that a page view that makes none neither relocates nor initialises them.
 * stubs.cpp gives the program curl's own function names over this table, so
 * the code that talks HTTP is written against plain libcurl.
 *
 * Shared by the module (C) and the program (C++): plain C only. */
#ifndef QUORVELAN_NETWORK_CURL_TABLE_H
#define QUORVELAN_NETWORK_CURL_TABLE_H

#include <curl/curl.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* X(return type, name, parameters, arguments): every function of the table but the
 * variadic ones, which are listed by hand below. */
#define QUORVELAN_CURL_FUNCTIONS(X) \
  X(CURL *, curl_easy_init, (void), ()) \
  X(void, curl_easy_cleanup, (CURL * handle), (handle)) \
  X(CURLcode, curl_easy_perform, (CURL * handle), (handle)) \
  X(void, curl_easy_reset, (CURL * handle), (handle)) \
  X(CURL *, curl_easy_duphandle, (CURL * handle), (handle)) \
  X(const char *, curl_easy_strerror, (CURLcode code), (code)) \
  X(char *, curl_easy_escape, (CURL * handle, const char *text, int length), (handle, text, length)) \
  X(char *, curl_easy_unescape, (CURL * handle, const char *text, int length, int *outlength), (handle, text, length, outlength)) \
  X(void, curl_free, (void *p), (p)) \
  X(struct curl_slist *, curl_slist_append, (struct curl_slist * list, const char *text), (list, text)) \
  X(void, curl_slist_free_all, (struct curl_slist * list), (list)) \
  X(CURLM *, curl_multi_init, (void), ()) \
  X(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL * easy), (multi, easy)) \
  X(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL * easy), (multi, easy)) \
  X(CURLMcode, curl_multi_perform, (CURLM * multi, int *running), (multi, running)) \
  X(CURLMcode, curl_multi_poll, (CURLM * multi, struct curl_waitfd * extra, unsigned int count, int timeout_ms, int *numfds), (multi, extra, count, timeout_ms, numfds)) \
  X(CURLMcode, curl_multi_wait, (CURLM * multi, struct curl_waitfd * extra, unsigned int count, int timeout_ms, int *numfds), (multi, extra, count, timeout_ms, numfds)) \
  X(CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi)) \
  X(CURLMsg *, curl_multi_info_read, (CURLM * multi, int *queued), (multi, queued)) \
  X(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi)) \
  X(const char *, curl_multi_strerror, (CURLMcode code), (code)) \
  X(char *, curl_version, (void), ())

struct quorvelan_curl_table {
  /* sizeof(struct quorvelan_curl_table) as the module was built: a module
   * from another build of the program is refused rather than misread. */
  size_t size;
  /* The process-wide set-up (TLS library and curl); 0 on success, else
   * why it failed, as text. Called once, before any other entry. */
  const char *(*setup)(void);
  CURLcode (*curl_easy_setopt)(CURL *handle, CURLoption option, ...);
  CURLcode (*curl_easy_getinfo)(CURL *handle, CURLINFO info, ...);
  CURLMcode (*curl_multi_setopt)(CURLM *multi, CURLMoption option, ...);
#define QUORVELAN_CURL_ENTRY(ret, name, params, args) ret(*name) params;
  QUORVELAN_CURL_FUNCTIONS(QUORVELAN_CURL_ENTRY)
#undef QUORVELAN_CURL_ENTRY
};

/* The module's only exported symbol. */
#define QUORVELAN_CURL_TABLE_SYMBOL "quorvelan_curl_functions"
const struct quorvelan_curl_table *quorvelan_curl_functions(void);

#ifdef __cplusplus
}
#endif

#endif
