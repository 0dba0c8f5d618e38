// curl's functions, by their own names, for the page program, which does
// not link libcurl: each call goes through the network module's table
// (loader.cpp), loading the module on the first one. When the module
// cannot be loaded every call fails the way curl reports a failure, and the
// set-up's error names the cause.
#include <cstdarg>

#include "curl/loader.h"

namespace {

template <class R>
R unavailable() {
  return R{};
}
template <>
CURLcode unavailable<CURLcode>() {
  return CURLE_FAILED_INIT;
}
template <>
CURLMcode unavailable<CURLMcode>() {
  return CURLM_INTERNAL_ERROR;
}
template <>
const char* unavailable<const char*>() {
  return "the network module is not loaded";
}
template <>
void unavailable<void>() {}

// curl reads the value of an option by the option's type range; it is
// passed on as that same type.
template <class Handle, class Option, class Fn>
auto forwardOption(Fn fn, Handle handle, Option option, std::va_list ap) {
  const long kind = static_cast<long>(option);
  if (kind < CURLOPTTYPE_OBJECTPOINT) return fn(handle, option, va_arg(ap, long));
  if (kind < CURLOPTTYPE_FUNCTIONPOINT) return fn(handle, option, va_arg(ap, void*));
  if (kind < CURLOPTTYPE_OFF_T) return fn(handle, option, va_arg(ap, void (*)()));
  if (kind < CURLOPTTYPE_BLOB) return fn(handle, option, va_arg(ap, curl_off_t));
  return fn(handle, option, va_arg(ap, void*));
}

}  // namespace

// The names in parentheses: curl.h defines type-checking macros over some of them.
extern "C" {

#define QUORVELAN_CURL_STUB(ret, name, params, args)                    \
  ret(name) params {                                                    \
    const quorvelan_curl_table* table = curl::curlTable();           \
    return table != nullptr ? table->name args : unavailable<ret>();    \
  }
QUORVELAN_CURL_FUNCTIONS(QUORVELAN_CURL_STUB)
#undef QUORVELAN_CURL_STUB

CURLcode(curl_global_init)(long) { return curl::curlTable() != nullptr ? CURLE_OK : CURLE_FAILED_INIT; }

// The module stays loaded until the process ends.
void(curl_global_cleanup)(void) {}

CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  const quorvelan_curl_table* table = curl::curlTable();
  if (table == nullptr) return CURLE_FAILED_INIT;
  std::va_list ap;
  va_start(ap, option);
  CURLcode rc = forwardOption(table->curl_easy_setopt, handle, option, ap);
  va_end(ap);
  return rc;
}

CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
  const quorvelan_curl_table* table = curl::curlTable();
  if (table == nullptr) return CURLM_INTERNAL_ERROR;
  std::va_list ap;
  va_start(ap, option);
  CURLMcode rc = forwardOption(table->curl_multi_setopt, multi, option, ap);
  va_end(ap);
  return rc;
}

// Every CURLINFO takes one pointer to where the answer goes.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  const quorvelan_curl_table* table = curl::curlTable();
  if (table == nullptr) return CURLE_FAILED_INIT;
  std::va_list ap;
  va_start(ap, info);
  CURLcode rc = table->curl_easy_getinfo(handle, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

}  // extern "C"
