#include "network/curl_init.h"

#include <curl/curl.h>

namespace network {

void ensureCurlInitialized() {
  // A function-local static: initialised by the first caller, under the
  // language's own once-guard, and never before main.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

}  // namespace network
