// libcurl's process-wide set-up, done on first use only: most page views
// never make an HTTP request, and the set-up brings up the TLS library,
// which costs every process that pays it. The TLS library's probe of the
// processor's features, which it would otherwise run before main, is done
// here too when the program is linked for a fast start (tls_cpu_probe.c).
#pragma once

namespace network {

// Runs the set-up once per process; later calls return at once. True when
// curl is usable. Thread-safe.
bool ensureCurlInitialized();

}  // namespace network
