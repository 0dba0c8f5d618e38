#include "frame/render.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_port.h"
#include "base/text.h"
#include "frame/history_view.h"
#include "runtime/paths.h"
#include "state/timestamps.h"

namespace frame {

namespace {

std::string joinedOrDash(const std::vector<std::string>& items) {
  return items.empty() ? std::string("-") : base::join(items, ", ");
}

std::string orDash(const std::string& text) { return text.empty() ? std::string("-") : text; }

// Unicode's simple upper-case mapping. utf8proc departs from it in one
// place: it upper-cases U+00DF (ß) to U+1E9E (ẞ), which UnicodeData does not
// list (ß has only the full mapping "SS").
char32_t upperSimple(char32_t r) {
  if (r == U'\u00DF') return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

void setText(TemplateDict& dict, const char* name, std::string_view value) { dict.SetValue(name, value); }

void showEither(TemplateDict& dict, bool condition, const char* whenTrue,
                const char* whenFalse) {
  dict.ShowSection(condition ? whenTrue : whenFalse);
}

// The login dialog's fields: the stored record, or after a refused login
// what the owner posted (the password never).
void fillLoginFields(TemplateDict& dict, const page::PageData& page) {
  const page::PageData::PostedLogin& posted = page.RefusedLogin;
  const state::Config& cfg = page.Config;
  setText(dict, "LOGIN_USERNAME", posted.kept ? posted.Username : cfg.Username);
  if (posted.kept ? posted.RememberPassword : cfg.RememberPassword) dict.ShowSection("LOGIN_REMEMBER");
  if (posted.kept ? posted.AutoStart : cfg.AutoStart) dict.ShowSection("LOGIN_AUTO_START");
}

void fillAccount(TemplateDict& dict, const page::PageData& page) {
  const state::Config& cfg = page.Config;
  setText(dict, "USERNAME", cfg.Username);
  setText(dict, "USER_INITIAL", initial(cfg.Username));
  if (cfg.AutoStart) dict.ShowSection("AUTO_START");
  if (cfg.AutoDaemon) dict.ShowSection("AUTO_DAEMON");
  fillLoginFields(dict, page);

  for (const page::ClientInfo& client : page.Clients) {
    TemplateDict* entry = dict.AddSectionDictionary("CLIENT");
    const std::int64_t id = client.ClientID();
    setText(*entry, "CLIENT_ID", std::to_string(id));
    setText(*entry, "CLIENT_NAME", client.DisplayName());
    if (eqID(id, cfg.ClientID)) entry->ShowSection("CLIENT_SELECTED");
  }
  if (page.Clients.empty()) {
    // Without the account's list (no stored password, service unreachable)
    // the stored choice is still shown, so "连接" keeps posting it.
    dict.ShowSection("STORED_CLIENT");
    setText(dict, "CONFIG_CLIENT_ID", cfg.ClientID);
  }
}

// The badge's tone and its line come as page data: a class the page script
// can switch, and the line beside the badge.
void fillLinkTone(TemplateDict& dict, const page::PageData& page) {
  if (!page.LinkTone.empty() && page.LinkTone != "all") {
    dict.ShowSection("LINK_TONE");
    setText(dict, "LINK_TONE_NAME", page.LinkTone);
  }
  setText(dict, "LINK_TONE_NOTE", page.LinkToneNote);
}

// A public access address as the service wrote it, as a link where it
// reads as one: with an http or https scheme, or none (the line's own is
// meant). Nothing for anything else, which stays plain text.
std::string accessHref(std::string_view text, std::string_view lineScheme) {
  const std::string_view t = base::trim(text);
  if (t.empty()) return {};
  for (unsigned char c : t) {
    if (c <= ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`' || c == 0x7f) return {};
  }
  const std::size_t sep = t.find("://");
  if (sep == std::string_view::npos) {
    // host[:port][/path]; a colon before the first slash is a port's, or
    // the text names some other scheme.
    const auto split = base::splitHostPort(t.substr(0, t.find('/')),
                                           {.brackets = base::Brackets::none, .portRequired = false});
    if (!split) return {};
    if (split->port && (split->port->empty() || split->host.empty() ||
                        !std::ranges::all_of(*split->port, [](char c) { return c >= '0' && c <= '9'; }))) {
      return {};
    }
    return std::string(lineScheme) + "://" + std::string(t);
  }
  std::string scheme(t.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((scheme != "http" && scheme != "https") || sep + 3 >= t.size()) return {};
  return std::string(t);
}

// The address cut where a line may break without splitting a name: after
// the scheme, and before each dot, colon and slash of the rest.
std::vector<std::string> addressPieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  if (std::size_t sep = text.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
    pieces.emplace_back(text.substr(0, start));
  }
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '.' || text[i] == ':' || text[i] == '/') {
      pieces.emplace_back(text.substr(start, i - start));
      start = i;
    }
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

// live: whether the address can work now; one that cannot is no link (its
// target stays on the element for the page script to restore).
void addAccessAddress(TemplateDict& dict, std::string_view label, std::string_view lineScheme,
                      const std::string& address, bool live) {
  TemplateDict* line = dict.AddSectionDictionary("ADDRESS");
  setText(*line, "ADDRESS_LABEL", label);
  setText(*line, "ADDRESS_TEXT", address);
  if (const std::string href = accessHref(address, lineScheme); !href.empty()) {
    line->ShowSection("ADDRESS_LINKED");
    if (live) line->ShowSection("ADDRESS_LIVE");
    setText(*line, "ADDRESS_HREF", href);
  }
  for (const std::string& piece : addressPieces(address)) {
    setText(*line->AddSectionDictionary("ADDRESS_PIECE"), "PIECE", piece);
  }
}


// The badge and the duration box go by the nodes (page.Presence); without
// a presence (a page assembled without it) they say what the status says.
void fillPresence(TemplateDict& dict, const page::PageData& page) {
  const page::PresenceInfo& p = page.Presence;
  setText(dict, "STATUS", p.Badge.empty() ? page.Status : p.Badge);
  if (p.State == "stopped") dict.ShowSection("OWNER_STOPPED");
  if (!p.Note.empty()) setText(dict, "LINK_TONE_NOTE", p.Note);
  const std::string state = p.State.empty() ? (page.Connected ? "up" : "off") : p.State;
  setText(dict, "DURATION_STATE", state == "up" ? "on" : state);
  setText(dict, "DURATION_ICON", durationIcon(state));
  setText(dict, "DURATION_LABEL", p.DurationLabel.empty() ? (page.Connected ? "已连接" : "已断开") : p.DurationLabel);
  if (state == "up") {
    dict.ShowSection("COUNTING");
    const std::int64_t since = p.UpSince > 0 ? p.UpSince : page.ConnectStartUnix;
    setText(dict, "UP_SINCE", std::to_string(since));
    const std::int64_t now = page.History.To > 0 ? page.History.To : base::nowUnix();
    const std::int64_t elapsed = now > since && since > 0 ? now - since : 0;
    setText(dict, "DURATION_VALUE", p.UpSince > 0 ? state::fmtDuration(elapsed / 86400, elapsed % 86400 / 3600,
                                                                       elapsed % 3600 / 60)
                                                  : page.ConnectDuration);
  } else {
    setText(dict, "DURATION_VALUE", !p.DurationText.empty()        ? p.DurationText
                                    : page.DisconnectTime == "-" ? std::string("请点击连接按钮")
                                                                 : page.DisconnectTime);
  }
  if (!p.AddressNote.empty()) {
    dict.ShowSection("ADDRESS_UNAVAILABLE");
    setText(dict, "ADDRESS_NOTE", p.AddressNote);
  }
}

// The service's connection flag beside the badge and, while it and the
// nodes disagree, the sentence under it.
void fillServiceView(TemplateDict& dict, const page::PageData& page) {
  const page::ServiceViewInfo& v = page.ServiceView;
  setText(dict, "SERVICE_FLAG_TEXT", v.Text);
  setText(dict, "SERVICE_FLAG", v.Flag);
  setText(dict, "SERVICE_MISMATCH_TEXT", v.Mismatch);
}

void fillStatus(TemplateDict& dict, const page::PageData& page) {
  showEither(dict, page.Connected, "CONNECTED", "DISCONNECTED");
  fillLinkTone(dict, page);
  fillPresence(dict, page);
  fillServiceView(dict, page);
  if (!page.ReconnectNote.empty()) {
    dict.ShowSection("RECONNECT_NOTE");
    setText(dict, "RECONNECT_NOTE_TEXT", page.ReconnectNote);
  }

  const std::string expire = page.SelectedClient.DisplayExpireTime();
  if (!expire.empty()) {
    dict.ShowSection("EXPIRE");
    setText(dict, "EXPIRE_TIME", expire);
  }
  const std::string hostHost = page.SelectedClient.DisplayHostHost();
  const std::string https = page.SelectedClient.DisplayHTTPS();
  if (page.NoStoredPassword && expire.empty() && hostHost.empty() && https.empty()) {
    dict.ShowSection("NO_STORED_PASSWORD");
  }
  if (!hostHost.empty() || !https.empty()) dict.ShowSection("ACCESS");
  const bool live = page.Presence.AddressNote.empty();
  if (!hostHost.empty()) addAccessAddress(dict, "HTTP", "http", hostHost, live);
  if (!https.empty()) addAccessAddress(dict, "HTTPS", "https", https, live);

  const page::NetworkInfo& net = page.Network;
  setText(dict, "PRIVATE_IPS", joinedOrDash(net.PrivateIPs));
  setText(dict, "PUBLIC_IP", orDash(net.PublicIP));
  setText(dict, "IPV6", joinedOrDash(net.IPv6Addresses));
  setText(dict, "NAT_TYPE", net.NATType);
  // "-" and "Unknown" stay what they are; beside them the page says it in
  // words.
  if (net.PrivateIPs.empty()) dict.ShowSection("PRIVATE_IPS_MISSING");
  if (net.PublicIP.empty()) dict.ShowSection("PUBLIC_IP_MISSING");
  if (net.IPv6Addresses.empty()) dict.ShowSection("IPV6_MISSING");
  if (net.NATType.empty() || net.NATType == "Unknown") dict.ShowSection("NAT_TYPE_MISSING");
  // The type is guessed from a public address being found at all.
  if (net.NATType.find("(推测)") != std::string::npos) dict.ShowSection("NAT_TYPE_GUESSED");
  showEither(dict, net.P2PSupported, "P2P", "NO_P2P");
  setText(dict, "REPORT_TIME", page.ReportTime);

  if (page.ReportTime == "-") dict.ShowSection("REPORT_TIME_MISSING");
}

// The rows explaining the status badge: each recorded node and its link.
// The badge itself keeps saying only whether a client runs.
void fillLinks(TemplateDict& dict, const page::PageData& page) {
  if (!page.ExpireWarning.empty()) {
    dict.ShowSection("EXPIRE_WARN");
    setText(dict, "EXPIRE_WARN_TEXT", page.ExpireWarning);
    setText(dict, "EXPIRE_WARN_LEVEL", page.ExpireWarningLevel);
  }
  if (page.History.Shown) {
    dict.ShowSection("HISTORY");
    setText(dict, "HISTORY_HTML", historyMarkup(page.History));
  }
  if (page.NodeLinks.empty()) return;
  dict.ShowSection("LINKS");
  const std::vector<bool> outliers = latencyOutliers(page.NodeLinks);
  for (std::size_t i = 0; i < page.NodeLinks.size(); ++i) {
    const page::NodeLinkInfo& link = page.NodeLinks[i];
    TemplateDict* row = dict.AddSectionDictionary("LINK");
    setText(*row, "LINK_NODE", link.Node);
    if (!link.Name.empty()) {
      row->ShowSection("LINK_NAMED");
      setText(*row, "LINK_NAME", link.Name);
    }
    setText(*row, "LINK_STATE", link.Link);
    setText(*row, "LINK_LABEL", linkLabel(link.Link));
    if (!link.Reason.empty()) {
      row->ShowSection("LINK_REASON");
      setText(*row, "LINK_REASON_TEXT", link.Reason);
    }
    if (link.RttMs >= 0) {
      row->ShowSection("LINK_RTT");
      setText(*row, "LINK_RTT_TEXT", rttText(link.RttMs));
    }
    if (outliers[i]) {
      row->ShowSection("LINK_RTT_HINT");
      setText(*row, "LINK_RTT_HINT_TEXT", kLatencyHint);
    }
  }
  setText(dict, "LINK_SUMMARY", linkSummary(page.NodeLinks));
}

void fillDiagnostics(TemplateDict& dict, const page::PageData& page) {
  for (const page::DiagnosticResult& line : page.Diagnostics) {
    TemplateDict* entry = dict.AddSectionDictionary("DIAG");
    entry->ShowSection(line.OK ? "DIAG_OK" : "DIAG_FAIL");
    setText(*entry, "DIAG_NAME", line.Name);
    setText(*entry, "DIAG_MESSAGE", line.Message);
    if (!line.Latency.empty()) {
      entry->ShowSection("DIAG_TIMED");
      setText(*entry, "DIAG_LATENCY", line.Latency);
    }
    if (!line.OK && !line.Hint.empty()) {
      entry->ShowSection("DIAG_HINT");
      setText(*entry, "DIAG_HINT_TEXT", line.Hint);
    }
  }
  if (page.Diagnostics.empty()) dict.ShowSection("NO_DIAG");
  if (!page.DiagnosticVerdict.empty()) {
    dict.ShowSection("DIAG_VERDICT");
    setText(dict, "DIAG_VERDICT_TEXT", page.DiagnosticVerdict);
    const bool allPassed =
        std::ranges::all_of(page.Diagnostics, [](const page::DiagnosticResult& line) { return line.OK; });
    setText(dict, "DIAG_VERDICT_TONE", allPassed ? "ok" : "fail");
  }
  if (!page.DiagnosticText.empty()) {
    dict.ShowSection("DIAG_COPY");
    setText(dict, "DIAG_COPY_TEXT", page.DiagnosticText);
  }
}

// The add form's kinds, in the owner's words: what each kind's address is
// called, and what one looks like.
struct AlertKindText {
  std::string_view name;
  std::string_view option;
  std::string_view urlLabel;
  std::string_view placeholder;
};
constexpr AlertKindText kAlertKinds[] = {
    {"wecom", "企业微信群机器人", "Webhook 地址", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=…"},
    {"dingtalk", "钉钉群机器人", "Webhook 地址", "https://oapi.dingtalk.com/robot/send?access_token=…"},
    {"feishu", "飞书群机器人", "Webhook 地址", "https://open.feishu.cn/open-apis/bot/v2/hook/…"},
    {"bark", "Bark", "Bark 服务器地址", "https://api.day.app"},
    {"ntfy", "ntfy", "主题地址", "https://ntfy.sh/你的主题"},
    {"webhook", "通用 Webhook", "Webhook 地址", "https://…"},
};

// The section "断线提醒": the stored channels as the page may show them (no
// secret reaches page.Alerts), the add form with only the chosen kind's
// fields showing, and the event switches.
void fillAlerts(TemplateDict& dict, const page::PageData& page) {
  const page::AlertsInfo& alerts = page.Alerts;
  dict.ShowSection("ALERTS");
  showEither(dict, alerts.Channels.empty(), "ALERT_NONE", "ALERT_LIST");
  for (const page::AlertChannelInfo& c : alerts.Channels) {
    TemplateDict* row = dict.AddSectionDictionary("ALERT_CHANNEL");
    setText(*row, "ALERT_ID", c.Id);
    setText(*row, "ALERT_LABEL", c.Label);
    setText(*row, "ALERT_ADDRESS", c.Address);
    if (c.HasSecret) row->ShowSection("ALERT_HAS_SECRET");
    if (c.HasDeviceKey) row->ShowSection("ALERT_HAS_KEY");
  }
  showEither(dict, alerts.Full, "ALERT_FULL", "ALERT_ROOM");
  const AlertKindText* chosen = &kAlertKinds[0];
  for (const AlertKindText& k : kAlertKinds) {
    if (k.name == alerts.AddKind) chosen = &k;
  }
  for (const AlertKindText& k : kAlertKinds) {
    TemplateDict* option = dict.AddSectionDictionary("ALERT_KIND");
    setText(*option, "KIND_NAME", k.name);
    setText(*option, "KIND_OPTION", k.option);
    setText(*option, "KIND_URL_LABEL", k.urlLabel);
    setText(*option, "KIND_PLACEHOLDER", k.placeholder);
    if (&k == chosen) option->ShowSection("KIND_SELECTED");
  }
  setText(dict, "ALERT_URL_LABEL", chosen->urlLabel);
  setText(dict, "ALERT_PLACEHOLDER", chosen->placeholder);
  if (chosen->name != "bark") dict.ShowSection("ALERT_KEY_HIDDEN");
  if (chosen->name != "dingtalk" && chosen->name != "feishu") dict.ShowSection("ALERT_SECRET_HIDDEN");
  for (const page::AlertEventInfo& e : alerts.Events) {
    TemplateDict* entry = dict.AddSectionDictionary("ALERT_EVENT");
    setText(*entry, "EVENT_NAME", e.Name);
    setText(*entry, "EVENT_LABEL", e.Label);
    if (e.On) entry->ShowSection("EVENT_ON");
    if (e.Minutes) {
      entry->ShowSection("EVENT_MINUTES");
      setText(*entry, "EVENT_LABEL_TAIL", e.LabelTail);
      setText(*entry, "DOWN_MINUTES", std::to_string(alerts.DownMinutes));
    } else {
      entry->ShowSection("EVENT_PLAIN");
    }
  }
}

}  // namespace

std::string_view durationIcon(std::string_view state) {
  if (state == "up") return "🟢";
  if (state == "trouble") return "🟠";
  if (state == "stopped") return "⏸️";
  return "🔴";
}

bool eqID(std::int64_t id, std::string_view text) { return std::to_string(id) == base::trim(text); }

std::string initial(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return "N";
  std::size_t pos = 0;
  const char32_t first = base::decodeRune(trimmed, pos);
  std::string out;
  base::appendRune(out, upperSimple(first));
  return out;
}

void fillPageDictionary(TemplateDict& dict, const page::PageData& page, const RenderContext& context) {
  setText(dict, "TITLE", page.Title);
  setText(dict, "SCRIPT_NONCE", context.scriptNonce);
  setText(dict, "PAGE_PATH", context.pagePath);
  if (context.answersPost) dict.ShowSection("ANSWERS_POST");
  setText(dict, "VERSION", page.Version);
  const bool loggedIn = !page.Config.ClientID.empty();
  showEither(dict, loggedIn, "LOGGED_IN", "LOGGED_OUT");
  showEither(dict, page.LoginTransition, "TRANSITION", "NO_TRANSITION");
  if (!page.Message.empty()) {
    dict.ShowSection("MESSAGE");
    setText(dict, "MESSAGE_TEXT", page.Message);
    setText(dict, "MESSAGE_CLASS", page.MessageType == "error" ? "error" : "success");
    if (page.MessageType == "error") dict.ShowSection("MESSAGE_ALERT");
  }
  if (!page.AdHTML.empty()) {
    dict.ShowSection("AD");
    setText(dict, "AD_HTML", page.AdHTML);
  }
  const std::string_view host = runtime::siteHost();
  setText(dict, "SITE_HOST", host);
  setText(dict, "SITE_URL", "http://" + std::string(host));

  fillAccount(dict, page);
  if (loggedIn) {
    fillStatus(dict, page);
    fillLinks(dict, page);
    if (page.Alerts.Shown) fillAlerts(dict, page);
  }
  fillDiagnostics(dict, page);
}

void renderPage(std::string& out, const page::PageData& page, const RenderContext& context) {
  TemplateDict dict;
  fillPageDictionary(dict, page, context);
  expandPageTemplate(dict, out);
}

}  // namespace frame
