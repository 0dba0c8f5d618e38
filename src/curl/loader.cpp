// The set-up for the page program: loads the network module from the
// directory of the program's own executable, by that full path only (the
// loader's search path could otherwise pick a file from elsewhere), then
// sets up the TLS library and curl inside it.
#include "curl/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "curl/curl_init.h"

namespace curl {

namespace {

struct Loaded {
  const quorvelan_curl_table* table = nullptr;
  std::string error;
};

// The executable's own directory as the kernel knows it: links (the page
// is often served through one) are resolved.
std::string moduleFile() {
  std::string exe(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= exe.size()) return {};
  exe.resize(static_cast<std::size_t>(n));
  std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  return exe.substr(0, slash + 1) + QUORVELAN_NET_MODULE;
}

Loaded load() {
  Loaded out;
  const std::string file = moduleFile();
  if (file.empty()) {
    out.error = "network module: the program's own path is unknown (/proc/self/exe)";
    return out;
  }
  // Never unloaded: curl's texts and callbacks are used until the process ends.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    out.error = "network module " + file + " could not be loaded: " + (why != nullptr ? why : "unknown error");
    return out;
  }
  using Getter = const quorvelan_curl_table* (*)();
  auto get = reinterpret_cast<Getter>(::dlsym(module, QUORVELAN_CURL_TABLE_SYMBOL));
  const quorvelan_curl_table* table = get != nullptr ? get() : nullptr;
  if (table == nullptr || table->size != sizeof(quorvelan_curl_table)) {
    out.error = "network module " + file + " does not belong to this program";
    return out;
  }
  if (const char* why = table->setup(); why != nullptr) {
    out.error = std::string("network module: ") + why;
    return out;
  }
  out.table = table;
  return out;
}

// A function-local static: loaded by the first caller, under the language's
// own once-guard, and never before main.
const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

const quorvelan_curl_table* curlTable() { return loaded().table; }

bool ensureCurlInitialized() { return loaded().table != nullptr; }

std::string curlSetupError() { return loaded().error; }

}  // namespace curl
