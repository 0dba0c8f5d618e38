// The certificates an HTTPS request of the program trusts: the TLS library's
// own bundle. A loopback build (tests, the demo) takes QUORVELAN_CA_FILE
// instead when it is set, so that a test can present a certificate of its
// own CA; a release build never reads it.
#pragma once

#include <curl/curl.h>

#include <cstdlib>

#include "build_settings.h"

namespace curl {

inline void trustCertificates(CURL* handle) {
  if constexpr (settings::kCAFileFromEnvironment) {
    const char* file = std::getenv("QUORVELAN_CA_FILE");
    if (file != nullptr && *file != '\0') curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  }
}

}  // namespace curl
