#include "network/curl_init.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

// Defined only in the program's executable (tls_cpu_probe.c): the TLS
// library's processor probe, held back from start-up until here.
extern "C" void quorvelan_tls_cpu_probe() __attribute__((weak));

namespace network {

bool ensureCurlInitialized() {
  // A function-local static: initialised by the first caller, under the
  // language's own once-guard, and never before main.
  static const bool ready = [] {
    if (quorvelan_tls_cpu_probe != nullptr) quorvelan_tls_cpu_probe();
    // The TLS library's error texts only ever reach the cause of a
    // connection error, which no page shows; not loading them spares every
    // request that talks TLS a table of several thousand entries. The first
    // initialisation decides, so this comes before curl's own.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return ready;
}

}  // namespace network
