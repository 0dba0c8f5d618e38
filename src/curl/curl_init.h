// libcurl's process-wide set-up, done on first use only: most page views
// never make an HTTP request, and the set-up brings up the TLS library,
// which costs every process that pays it. In the page program it also
// loads the network module that holds libcurl and the TLS library
// (curl/loader.cpp); the supervisor and the tests link them
// directly (curl/direct.cpp).
#pragma once

#include <string>

namespace curl {

// Runs the set-up once per process; later calls return at once. True when
// curl is usable. Thread-safe.
bool ensureCurlInitialized();

// Why the set-up failed, for the cause of a connection error; empty when it
// succeeded or has not run.
std::string curlSetupError();

}  // namespace curl
