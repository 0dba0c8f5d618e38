// libcurl's process-wide set-up, done on first use only: most page views
// never make an HTTP request, and curl_global_init loads the TLS library's
// tables, which costs every process that pays it.
#pragma once

namespace network {

// Runs curl_global_init once per process; later calls return at once.
// Thread-safe, though only the calling thread uses curl today.
void ensureCurlInitialized();

}  // namespace network
