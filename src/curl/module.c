/* The network module: libcurl and the TLS library, linked into a shared
 * object of their own that the page program loads on its first network
 * call (loader.cpp). Its one exported symbol hands out the table of curl's
 * functions (table.h); everything else stays inside (module.map). */
#include "curl/table.h"

#include <openssl/ssl.h>

static const char *setup(void) {
  /* The TLS library's error texts only ever reach the cause of a connection
   * error, which no page shows; not loading them spares every request that
   * talks TLS a table of several thousand entries. The first initialisation
   * decides, so this comes before curl's own. */
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, NULL) != 1) {
    return "the TLS library could not be initialised";
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return "curl_global_init failed";
  return NULL;
}

static const struct quorvelan_curl_table table = {
    .size = sizeof(struct quorvelan_curl_table),
    .setup = setup,
    .curl_easy_setopt = curl_easy_setopt,
    .curl_easy_getinfo = curl_easy_getinfo,
    .curl_multi_setopt = curl_multi_setopt,
#define QUORVELAN_CURL_ENTRY(ret, name, params, args) .name = name,
    QUORVELAN_CURL_FUNCTIONS(QUORVELAN_CURL_ENTRY)
#undef QUORVELAN_CURL_ENTRY
};

__attribute__((visibility("default"))) const struct quorvelan_curl_table *quorvelan_curl_functions(void) { return &table; }
