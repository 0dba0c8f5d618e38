// The network module's table of curl functions, loaded on first use.
#pragma once

#include "curl/table.h"

namespace curl {

// Loads and sets up the module on the first call; nullptr when it cannot be
// (curlSetupError says why). Thread-safe.
const quorvelan_curl_table* curlTable();

}  // namespace curl
