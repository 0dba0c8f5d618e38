#include "frame/status_view.h"

#include <cstdint>

#include "base/json.h"
#include "frame/history_view.h"
#include "frame/render.h"
#include "frame/request.h"

namespace frame {
namespace {

// out must not be empty. A last character of '{' means this is the object's first field, so no
// comma is written.
void key(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  base::json::appendQuoted(out, name);
  out += ':';
}

// Wrap a string literal in std::string_view before passing it: a bare const char* would pick the
// bool overload and write true.
void field(std::string& out, std::string_view name, std::string_view text) {
  key(out, name);
  base::json::appendQuoted(out, text);
}

void field(std::string& out, std::string_view name, std::int64_t n) {
  key(out, name);
  out += std::to_string(n);
}

void field(std::string& out, std::string_view name, bool b) {
  key(out, name);
  out += b ? "true" : "false";
}

// What the service says of the sub-client's connection, beside the badge,
// and the sentence under it while the two disagree.
void serviceViewFields(std::string& out, const page::ServiceViewInfo& v) {
  field(out, "serviceFlag", v.Flag);
  field(out, "serviceText", v.Text);
  field(out, "serviceMismatch", v.Mismatch);
  field(out, "serviceMismatchSide", v.Side);
}

}  // namespace

std::string statusJson(const page::PageData& page) {
  std::string out = "{";
  field(out, "view", std::string_view("status"));
  const bool loggedIn = !page.Config.ClientID.empty();
  field(out, "loggedIn", loggedIn);
  if (!loggedIn) return out + "}";
  field(out, "status", page.Status);
  field(out, "connected", page.Connected);
  field(out, "note", page.ReconnectNote);
  field(out, "connectStart", page.ConnectStartUnix);
  field(out, "connectDuration", page.ConnectDuration);
  field(out, "disconnectTime", page.DisconnectTime);
  // The badge's word and the duration box as the page draws them, so the
  // script holds none of their texts.
  const page::PresenceInfo& p = page.Presence;
  field(out, "presence", p.State);
  field(out, "badge", p.Badge.empty() ? page.Status : p.Badge);
  field(out, "statusNote", p.Note.empty() ? page.LinkToneNote : p.Note);
  field(out, "upSince", p.UpSince);
  field(out, "durationIcon", durationIcon(p.State));
  field(out, "durationLabel", p.DurationLabel);
  field(out, "durationValue", p.DurationText);
  field(out, "addressNote", p.AddressNote);
  // The node summary also decides the badge's colour on the page.
  field(out, "linkSummary", page.NodeLinks.empty() ? std::string() : linkSummary(page.NodeLinks));
  field(out, "linksUp", linksUp(page.NodeLinks));
  field(out, "linksTotal", static_cast<std::int64_t>(page.NodeLinks.size()));
  field(out, "tone", page.LinkTone);
  field(out, "toneNote", page.LinkToneNote);
  serviceViewFields(out, page.ServiceView);
  key(out, "nodes");
  out += '[';
  const std::vector<bool> outliers = latencyOutliers(page.NodeLinks);
  for (std::size_t i = 0; i < page.NodeLinks.size(); ++i) {
    const page::NodeLinkInfo& link = page.NodeLinks[i];
    if (out.back() != '[') out += ',';
    out += '{';
    field(out, "node", link.Node);
    field(out, "link", link.Link);
    field(out, "label", linkLabel(link.Link));
    field(out, "reason", link.Reason);
    field(out, "name", link.Name);
    // Absent while unknown, so that no reader takes a missing figure for 0.
    if (link.RttMs >= 0) {
      field(out, "rttMs", link.RttMs);
      field(out, "rttText", rttText(link.RttMs));
    }
    if (outliers[i]) field(out, "rttHint", kLatencyHint);
    out += '}';
  }
  out += ']';
  field(out, "history", historyMarkup(page.History));
  out += '}';
  return out;
}

std::string entityTag(std::string_view body) {
  // FNV-1a over 64 bits: not a secret, only a change detector, and the
  // answer is at most a few tens of KB.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : body) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(18, '"');
  for (int i = 0; i < 16; ++i) out[1 + i] = kHex[(h >> (60 - 4 * i)) & 0xf];
  return out;
}

}  // namespace frame

namespace frame {

void serveStatusView(const page::Form&, std::span<const page::ContributionFn> contributions,
                     page::Response& resp) {
  page::PageData page;
  page.Config = state::loadConfig();
  if (!page.Config.ClientID.empty()) {
    for (page::ContributionFn contribute : contributions) contribute(page);
  }
  resp.status = 200;
  resp.body = statusJson(page);
  // no-store, not no-cache: the answer names the owner's nodes and must not
  // land in the browser's cache on disk; the page's script keeps the last
  // tag itself and sends it.
  resp.headers = {{"Content-Type", "application/json; charset=utf-8"},
                  {"Cache-Control", "no-store"},
                  {"X-Content-Type-Options", "nosniff"},
                  {"ETag", entityTag(resp.body)}};
}

}  // namespace frame
