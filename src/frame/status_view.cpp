#include "frame/status_view.h"

#include "base/json.h"
#include "frame/history_view.h"
#include "frame/request.h"

namespace frame {
namespace {

void key(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  base::json::appendQuoted(out, name);
  out += ':';
}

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
  // The duration box as the page draws it, so the script holds none of its
  // texts.
  const bool connected = page.Connected;
  field(out, "durationIcon", std::string_view(connected ? "🟢" : "🔴"));
  field(out, "durationLabel", std::string_view(connected ? "已连接" : "已断开"));
  field(out, "durationValue", connected                    ? page.ConnectDuration
                              : page.DisconnectTime == "-" ? std::string("请点击连接按钮")
                                                           : page.DisconnectTime);
  // The node summary also decides the badge's colour on the page.
  field(out, "linkSummary", page.NodeLinks.empty() ? std::string() : linkSummary(page.NodeLinks));
  field(out, "linksUp", linksUp(page.NodeLinks));
  field(out, "linksTotal", static_cast<std::int64_t>(page.NodeLinks.size()));
  field(out, "tone", page.LinkTone);
  field(out, "toneNote", page.LinkToneNote);
  key(out, "nodes");
  out += '[';
  for (const page::NodeLinkInfo& link : page.NodeLinks) {
    if (out.back() != '[') out += ',';
    out += '{';
    field(out, "node", link.Node);
    field(out, "link", link.Link);
    field(out, "label", linkLabel(link.Link));
    field(out, "reason", link.Reason);
    out += '}';
  }
  out += ']';
  field(out, "history", historyMarkup(page.History));
  out += '}';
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
  resp.headers = {{"Content-Type", "application/json; charset=utf-8"},
                  {"Cache-Control", "no-store"},
                  {"X-Content-Type-Options", "nosniff"}};
  resp.body = statusJson(page);
}

}  // namespace frame
