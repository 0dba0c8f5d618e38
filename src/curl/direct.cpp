// The set-up for a program linked with libcurl and the TLS library: the
// supervisor, which stays resident, and the tests.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include "curl/curl_init.h"

namespace curl {

namespace {

std::string& setupError() {
  static std::string text;
  return text;
}

}  // namespace

bool ensureCurlInitialized() {
  // A function-local static: initialised by the first caller, under the
  // language's own once-guard, and never before main.
  static const bool ready = [] {
    // The TLS library's error texts only ever reach the cause of a
    // connection error, which no page shows; the first initialisation
    // decides, so this comes before curl's own.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) return true;
    setupError() = "curl_global_init failed";
    return false;
  }();
  return ready;
}

std::string curlSetupError() { return setupError(); }

}  // namespace curl
