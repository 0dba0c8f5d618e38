/*
 * Keeps the last fetched account view as one JSON document and hands it back while it is young
 * enough. keepView writes it and reusableView reads it, and both depend on the same path, field
 * table and reuse period; a period of 0 switches both off. A document that is broken, stale or
 * another user's reads as no view at all.
 */
#include "account/view_cache.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "runtime/paths.h"

namespace account {
namespace {

constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

std::string viewPath() { return base::joinPath({runtime::paths().varDir, "account_view"}); }

// Tests shorten or switch off the reuse; a page's users never set it.
std::int64_t reuseSeconds() {
  const char* v = std::getenv("QUORVELAN_ACCOUNT_VIEW_SECONDS");
  if (v == nullptr || *v == '\0') return kAccountViewSeconds;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // The whole value must be a number from 0 to kAccountViewSeconds, so the period can be shortened
  // but not lengthened: "30s", "-1" and "61" all give 60.
  return end != v && *end == '\0' && n >= 0 && n <= kAccountViewSeconds ? n : kAccountViewSeconds;
}

// The fields the page shows, both spellings, so that a reused view reads as
// the fresh one did.
constexpr struct {
  // Writing and reading both loop over this table, so a text field added here is stored and
  // restored alike.
  const char* name;
  std::string page::ClientInfo::*field;
} kTextFields[] = {
    {"remark", &page::ClientInfo::Remark},           {"remark_lower", &page::ClientInfo::RemarkLower},
    {"expire", &page::ClientInfo::ExpireTime},       {"expire_lower", &page::ClientInfo::ExpireTimeLower},
    {"host", &page::ClientInfo::HostHost},           {"host_lower", &page::ClientInfo::HostHostLower},
    {"https", &page::ClientInfo::HTTPS},             {"https_lower", &page::ClientInfo::HTTPSLower},
};

}  // namespace

std::optional<AccountView> reusableView(std::string_view username, std::int64_t now) {
  const std::int64_t seconds = reuseSeconds();
  if (seconds == 0 || username.empty()) return std::nullopt;
  base::Result<std::string> text = base::readRegularFileLimited(viewPath(), kMaxBytes);
  if (!text) return std::nullopt;
  // With exceptions switched off, broken JSON gives a discarded value, which fails the is_object
  // test below.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  // Presence is tested before each access, because indexing a const document by a missing key is
  // undefined.
  if (!doc.is_object() || !doc.contains("user") || !doc["user"].is_string() || doc["user"] != username ||
      !doc.contains("at") || !doc["at"].is_number_integer() || !doc.contains("clients") ||
      !doc["clients"].is_array()) {
    return std::nullopt;
  }
  const std::int64_t at = doc["at"].get<std::int64_t>();
  // With 60 seconds, a view kept at 1000 serves until 1059 and is stale at 1060.
  if (now < at || now - at >= seconds) return std::nullopt;
  AccountView view;
  for (const nlohmann::json& c : doc["clients"]) {
    if (!c.is_object()) return std::nullopt;
    page::ClientInfo info;
    // A missing or mistyped field keeps its default, while an entry that is no object discards the
    // whole view.
    if (c.contains("id") && c["id"].is_number_integer()) info.ID = c["id"].get<std::int64_t>();
    if (c.contains("id_lower") && c["id_lower"].is_number_integer()) info.IDLower = c["id_lower"].get<std::int64_t>();
    for (const auto& f : kTextFields) {
      if (c.contains(f.name) && c[f.name].is_string()) info.*f.field = c[f.name].get<std::string>();
    }
    view.clients.push_back(std::move(info));
  }
  if (doc.contains("ad") && doc["ad"].is_string()) view.adHTML = doc["ad"].get<std::string>();
  return view;
}

void keepView(std::string_view username, std::int64_t now, const AccountView& view) {
  if (reuseSeconds() == 0 || username.empty()) return;
  nlohmann::json clients = nlohmann::json::array();
  for (const page::ClientInfo& info : view.clients) {
    nlohmann::json c = {{"id", info.ID}, {"id_lower", info.IDLower}};
    for (const auto& f : kTextFields) c[f.name] = info.*f.field;
    clients.push_back(std::move(c));
  }
  const nlohmann::json doc = {{"user", username}, {"at", now}, {"clients", std::move(clients)}, {"ad", view.adHTML}};
  // Keeping a view is best effort: neither a failed directory nor a failed write reaches the
  // caller.
  if (!base::makeDirs(runtime::paths().varDir, 0750)) return;
  // Text from the service may hold bytes that are not UTF-8: replaced, not
  // refused, since the page shows them replaced too.
  (void)base::writeFile(viewPath(), doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

base::Status forgetView() { return base::removeFile(viewPath()); }

}  // namespace account
