/*
 * Turns each sample of the nodes' states into the messages to send, by setting it against two
 * memories: tracks_, the running view of each node, and rem_, what has been told, which has to
 * outlive a restart. observe() settles recoveries and new outages node by node first, then
 * flapping, then the outage of every node, then single outages, refusals and the expiry; the order
 * matters, since an earlier step marks nodes as told and so silences a later one. rememberedFrom()
 * and rememberedText() carry rem_ in and out as JSON, and takeChanged() says when it needs
 * writing. Time comes in with the calls, so samples must arrive in order.
 */
#include "alert/events.h"

#include <algorithm>
#include <ctime>

#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "tunnel/client_line.h"

namespace alert {
namespace {

using tunnel::Cause;
using tunnel::LinkState;
using Value = base::json::Value;

// "06:02" on the day of `now`, "03-09 06:02" before it.
std::string clockText(std::int64_t at, std::int64_t now) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  if (base::sameLocalDay(t, static_cast<std::time_t>(now))) {
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  } else {
    std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  }
  return buf;
}

std::string reasonOf(LinkState state, Cause cause) {
  // The most exact wording wins: the cause's own sentence, then the general failure, and the bare
  // state when no cause is known.
  if (std::string_view s = tunnel::causeSentence(cause); !s.empty()) return std::string(s);
  if (cause == Cause::other) return "连接失败";
  return state == LinkState::down ? "客户端未运行" : "会话中断";
}

// "华东1（1.2.3.4:8024）", or the address alone.
std::string label(const Rules& rules, const std::string& node) {
  const std::string name = tunnel::nodeNameOf(rules.names, node);
  return name.empty() ? node : name + "（" + node + "）";
}

// "节点 华东1（1.2.3.4:8024）已…", "节点 1.2.3.4:8024 已…": a blank between
// the address and the words, none after a closing full-width bracket.
std::string nodeThen(const Rules& rules, const std::string& node) {
  std::string l = label(rules, node);
  return "节点 " + l + (l.ends_with("）") ? "" : " ");
}

// The whole local days from `from` to `to` (the calendar's, not 24-hour
// spans): Monday to next Monday is 7 whatever the hours.
std::int64_t calendarDays(std::time_t from, std::time_t to) {
  // Both ends are moved to noon of their local day, so that the hours drop out: Monday 23:00 to
  // Tuesday 01:00 is one day. tm_isdst = -1 lets mktime work out whether daylight saving holds at
  // that noon.
  auto noon = [](std::time_t t) {
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return t;
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  };
  const std::int64_t d = noon(to) - noon(from);
  // Rounds to the nearest day, because a clock change makes noon to noon 23 or 25 hours: (82800 +
  // 43200) / 86400 and (90000 + 43200) / 86400 both give 1. Division truncates towards zero, hence
  // the half day taken off when the span is negative.
  return (d + (d >= 0 ? 43200 : -43200)) / 86400;
}

std::string title(const Rules& rules, std::string_view what) {
  return "【" + (rules.host.empty() ? std::string("NAS") : rules.host) + "】" + std::string(what);
}

// since and until keep their defaults here; callers that tell of an outage with a span set them
// afterwards.
Message message(std::string event, std::string node, const Rules& rules, std::string_view what, std::string text) {
  Message m;
  m.event = std::move(event);
  m.node = std::move(node);
  m.title = title(rules, what);
  m.text = std::move(text);
  return m;
}

// ---- Remembered as text --------------------------------------------------------

const Value* member(const Value& obj, std::string_view key) {
  // The first match counts if a key is there twice. The pointer reaches into obj and is good only
  // as long as obj is.
  for (const auto& [k, v] : obj.members) {
    if (k == key) return &v;
  }
  return nullptr;
}
// A missing key and a value of the wrong type read alike, here and in the two readers below (as 0
// and false), so a damaged field costs only itself and not the whole file.
std::string textOf(const Value& obj, std::string_view key) {
  const Value* v = member(obj, key);
  return v != nullptr && v->type == Value::Type::string ? v->s : std::string();
}
std::int64_t intOf(const Value& obj, std::string_view key) {
  const Value* v = member(obj, key);
  return v != nullptr && v->type == Value::Type::integer ? v->i : 0;
}
bool boolOf(const Value& obj, std::string_view key) {
  const Value* v = member(obj, key);
  return v != nullptr && v->type == Value::Type::boolean && v->b;
}
// Places the comma by looking at the last character: after "{" none, after a value one, so "{"
// becomes {"format": and a following 1 leads to ,"told":. out must not be empty, and a nested
// object must have its brace appended before its first field.
void field(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  base::json::appendQuoted(out, key);
  out += ':';
}

}  // namespace

// The keys and the format number must match those read in rememberedFrom(): a key changed on one
// side alone is silently read back as its default.
std::string rememberedText(const Remembered& r) {
  std::string out = "{";
  field(out, "format");
  out += "1";
  field(out, "told");
  out += '[';
  for (std::size_t i = 0; i < r.told.size(); ++i) {
    out += i == 0 ? "{" : ",{";
    field(out, "node");
    base::json::appendQuoted(out, r.told[i].node);
    field(out, "since");
    out += std::to_string(r.told[i].since);
    field(out, "reason");
    base::json::appendQuoted(out, r.told[i].reason);
    out += '}';
  }
  out += ']';
  const std::pair<const char*, bool> flags[] = {{"all_down", r.allDownTold},
                                                {"login_refused", r.loginRefusedTold},
                                                {"key_refused", r.keyRefusedTold},
                                                {"gave_up", r.gaveUpTold}};
  for (const auto& [key, value] : flags) {
    field(out, key);
    out += value ? "true" : "false";
  }
  field(out, "flapping");
  out += '{';
  for (const auto& [node, at] : r.flapTold) {
    field(out, node);
    out += std::to_string(at);
  }
  out += '}';
  const std::pair<const char*, const std::string*> texts[] = {
      {"expire", &r.expire}, {"asked_day", &r.askedDay}, {"expiry_day", &r.expiryDay}, {"expired_for", &r.expiredFor}};
  for (const auto& [key, value] : texts) {
    field(out, key);
    base::json::appendQuoted(out, *value);
  }
  out += "}\n";
  return out;
}

// Text that does not parse, or has another format number, gives a fresh Remembered, as if nothing
// had been told yet.
Remembered rememberedFrom(std::string_view text) {
  Remembered r;
  base::Result<Value> doc = base::json::parse(text);
  if (!doc || doc->type != Value::Type::object || intOf(*doc, "format") != 1) return r;
  if (const Value* told = member(*doc, "told"); told != nullptr && told->type == Value::Type::array) {
    for (const Value& item : told->items) {
      if (item.type != Value::Type::object) continue;
      Remembered::Outage o{textOf(item, "node"), intOf(item, "since"), textOf(item, "reason")};
      // A missing since reads as 0, which would later give a recovery an outage lasting since
      // 1970, so such an entry is dropped.
      if (!o.node.empty() && o.since > 0) r.told.push_back(std::move(o));
    }
  }
  r.allDownTold = boolOf(*doc, "all_down");
  r.loginRefusedTold = boolOf(*doc, "login_refused");
  r.keyRefusedTold = boolOf(*doc, "key_refused");
  r.gaveUpTold = boolOf(*doc, "gave_up");
  if (const Value* flap = member(*doc, "flapping"); flap != nullptr && flap->type == Value::Type::object) {
    for (const auto& [node, at] : flap->members) {
      if (at.type == Value::Type::integer) r.flapTold[node] = at.i;
    }
  }
  r.expire = textOf(*doc, "expire");
  r.askedDay = textOf(*doc, "asked_day");
  r.expiryDay = textOf(*doc, "expiry_day");
  r.expiredFor = textOf(*doc, "expired_for");
  return r;
}

Events::Events(Remembered remembered) : rem_(std::move(remembered)), written_(rem_) {
  // An outage told before a restart goes on: no second message for it, and
  // its recovery is still told with its real beginning.
  for (const Remembered::Outage& o : rem_.told) {
    // With outSince set, a first sample that is not up continues this outage: its beginning stays
    // and no drop is counted for flapping.
    Track& t = tracks_[o.node];
    t.seen = true;
    t.outSince = o.since;
    t.told = true;
  }
}

// Answering true also takes the present state as written, so the caller has to write it then; the
// same change is not reported again.
bool Events::takeChanged() {
  if (rem_ == written_) return false;
  written_ = rem_;
  return true;
}

void Events::forgetOutage(const std::string& node) {
  std::erase_if(rem_.told, [&](const Remembered::Outage& o) { return o.node == node; });
}

std::vector<Message> Events::observe(const Observation& o, const Rules& rules) {
  std::vector<Message> out;
  recoveredNow_ = false;
  const std::int64_t now = o.now;
  if (!o.meant) {
    // The owner's stop or the application's: what was out is no longer an
    // outage, and nothing is told of it, its end included.
    tracks_.clear();
    rem_.told.clear();
    rem_.allDownTold = rem_.keyRefusedTold = false;
    rem_.flapTold.clear();
    // The expiry does not depend on the tunnel running, so it is told while stopped as well.
    expiryMessages(now, rules, out);
    return out;
  }

  // Built from this sample's nodes alone, then swapped in for tracks_; the old map stays whole
  // until then, to find the nodes that are gone.
  std::map<std::string, Track> kept;
  bool anyKeyRefused = false;
  bool allUp = !o.links.empty();
  for (const tunnel::NodeLink& link : o.links) {
    Track t = tracks_.contains(link.node) ? tracks_[link.node] : Track{};
    const bool up = link.state == LinkState::up;
    if (up) {
      // outSince is the beginning of the outage, and negative while there is none.
      if (t.outSince >= 0) {
        if (t.told) {
          // t.state is still that of the previous sample, the last one out; it is overwritten only
          // further down, after which the reason would be lost.
          std::string reason = reasonOf(t.state, t.cause);
          // No cause on the track means this run has not learned one, as after a restart, so the
          // remembered reason is used.
          for (const Remembered::Outage& r : rem_.told) {
            if (r.node == link.node && t.cause == Cause::none && !r.reason.empty()) reason = r.reason;
          }
          if (rules.on("recovered")) {
            Message m = message("recovered", link.node, rules, "节点恢复",
                                nodeThen(rules, link.node) + "已恢复在线，中断 " +
                                    base::durationText(now - t.outSince) + "（" + clockText(t.outSince, now) + " 至 " +
                                    clockText(now, now) + "），原因：" + reason);
            m.since = t.outSince;
            m.until = now;
            out.push_back(std::move(m));
          }
          // Done even with "recovered" switched off, or the entry would stay behind after the
          // outage; it must follow the loop above, which still reads the reason.
          forgetOutage(link.node);
        }
        // Set for an untold outage too: one too short to tell may still have kept earlier messages
        // from getting out.
        recoveredNow_ = true;
      }
      t.outSince = -1;
      t.told = false;
      t.cause = Cause::none;
    } else {
      allUp = false;
      if (t.outSince < 0) {
        t.outSince = now;
        t.cause = Cause::none;
        // Only a change from up to out is a drop; a node still connecting in its first sample has
        // not lost anything.
        if (t.seen && t.up) t.drops.push_back(now);
      }
      // A sample without a cause keeps the last one known, so the reason survives the attempts in
      // between.
      if (link.cause != Cause::none) t.cause = link.cause;
      if (link.cause == Cause::keyRefused) anyKeyRefused = true;
      if (t.told) {
        // The reason as now known, for the recovery after a restart.
        for (Remembered::Outage& r : rem_.told) {
          if (r.node == link.node && link.cause != Cause::none) r.reason = reasonOf(link.state, link.cause);
        }
      }
    }
    t.seen = true;
    t.up = up;
    t.state = link.state;
    while (!t.drops.empty() && now - t.drops.front() >= kFlapWindow) t.drops.pop_front();
    kept[link.node] = std::move(t);
  }
  // A node no longer run (a new node list) has no outage to tell.
  for (const auto& [node, t] : tracks_) {
    if (!kept.contains(node)) forgetOutage(node);
  }
  // An entry older than kFlapWindow no longer holds a summary back, so removing it at twice that
  // age changes nothing told and only keeps the map small.
  std::erase_if(rem_.flapTold, [&](const auto& e) { return !kept.contains(e.first) || now - e.second >= 2 * kFlapWindow; });
  tracks_ = std::move(kept);

  // Flapping: one summary an hour, instead of a message per outage.
  for (auto& [node, t] : tracks_) {
    // The drops were trimmed above to those within kFlapWindow, so their number is the one the
    // message gives.
    if (t.drops.size() < static_cast<std::size_t>(kFlapDrops)) continue;
    auto told = rem_.flapTold.find(node);
    if (told != rem_.flapTold.end() && now - told->second < kFlapWindow) continue;
    // Noted before the rule is looked at: if "down" is switched on later, the next summary still
    // waits out the window.
    rem_.flapTold[node] = now;
    if (!rules.on("down")) continue;
    out.push_back(message("flapping", node, rules, "节点频繁断线",
                          nodeThen(rules, node) + "近 1 小时断线 " + std::to_string(t.drops.size()) +
                              " 次，" + (t.up ? std::string("现已在线") : "现未连上：" + reasonOf(t.state, t.cause))));
  }
  auto flapping = [&](const Track& t) { return t.drops.size() >= static_cast<std::size_t>(kFlapDrops); };
  auto due = [&](const Track& t) { return t.outSince >= 0 && !t.told && now - t.outSince >= rules.downSeconds; };

  // Every node out: one message for all of them.
  bool allOut = !tracks_.empty();
  // The threshold runs from the node that went out last, while the message's since is the first.
  // With 300 s, one node out at 1000 and the other at 1200, it is told at 1500, as out for 300 s,
  // beginning at 1000.
  std::int64_t lastOut = 0;
  for (const auto& [node, t] : tracks_) {
    if (t.outSince < 0) allOut = false;
    lastOut = std::max(lastOut, t.outSince);
  }
  // One node back is enough to let the next complete outage be told anew.
  if (!allOut) rem_.allDownTold = false;
  if (allOut && !rem_.allDownTold && now - lastOut >= rules.downSeconds && rules.on("all_down")) {
    rem_.allDownTold = true;
    std::int64_t first = now;
    std::string list;
    for (auto& [node, t] : tracks_) {
      first = std::min(first, t.outSince);
      if (!list.empty()) list += "；";
      list += label(rules, node) + "：" + reasonOf(t.state, t.cause);
      // Marks each node as told, so that no single "down" follows and each gets its own recovery;
      // a node told before keeps its entry rather than getting a second.
      if (!t.told) {
        t.told = true;
        rem_.told.push_back({node, t.outSince, reasonOf(t.state, t.cause)});
      }
    }
    Message m = message("all_down", {}, rules, "全部节点断线",
                        (tracks_.size() == 1 ? std::string("唯一的节点")
                                             : "全部 " + std::to_string(tracks_.size()) + " 个节点") +
                            "已 " + base::durationText(now - lastOut) + "未连上（自 " + clockText(first, now) +
                            " 起）：" + list);
    m.since = first;
    out.push_back(std::move(m));
  }
  // While every node is out, all_down speaks for them once the last one
  // has been out long enough: a NAS cut off is one message, not one per node.
  if (rules.on("down") && !(allOut && rules.on("all_down"))) {
    for (auto& [node, t] : tracks_) {
      // A flapping node is left to its summary. If it stays out until enough drops have aged past
      // the window, its outage is told here after all.
      if (!due(t) || flapping(t)) continue;
      t.told = true;
      const std::string reason = reasonOf(t.state, t.cause);
      rem_.told.push_back({node, t.outSince, reason});
      Message m = message("down", node, rules, "节点断线",
                          nodeThen(rules, node) + "已 " + base::durationText(now - t.outSince) + "未连上：" +
                              reason + "（自 " + clockText(t.outSince, now) + " 起）");
      m.since = t.outSince;
      out.push_back(std::move(m));
    }
  }

  // Refusals: the login, the key. Each told once until it is settled.
  if (o.loginRefused && !rem_.loginRefusedTold && rules.on("refused")) {
    out.push_back(message("refused", {}, rules, "登录被拒绝",
                          "服务拒绝了保存的账号或密码，自动重连已暂停，请在页面上重新登录"));
  }
  // Falls as soon as the refusal ends, so a later one is told again. With the rule off it stays
  // false, so switching the rule on during a refusal still tells it; once told, switching the rule
  // off does not clear it.
  rem_.loginRefusedTold = o.loginRefused && (rem_.loginRefusedTold || rules.on("refused"));
  if (anyKeyRefused && !rem_.keyRefusedTold && rules.on("refused")) {
    std::string nodes;
    for (const tunnel::NodeLink& link : o.links) {
      if (link.state == LinkState::up || link.cause != Cause::keyRefused) continue;
      if (!nodes.empty()) nodes += "、";
      nodes += label(rules, link.node);
    }
    out.push_back(message("refused", {}, rules, "连接密钥被拒绝",
                          "节点 " + nodes + (nodes.ends_with("）") ? "" : " ") + "拒绝了连接密钥，正在向服务重新获取密钥并重连"));
    rem_.keyRefusedTold = true;
  }
  // Unlike the login's, this flag waits for every node to be up: a sample between two attempts may
  // show no refusal, and clearing it then would tell the same trouble again.
  if (allUp) rem_.keyRefusedTold = false;
  if (o.keyGaveUp && !rem_.gaveUpTold && rules.on("gave_up")) {
    out.push_back(message("gave_up", {}, rules, "已停止自动重连",
                          "节点一再拒绝服务下发的连接密钥，已停止自动重连，请检查账号后在页面上手动连接"));
  }
  rem_.gaveUpTold = o.keyGaveUp && (rem_.gaveUpTold || rules.on("gave_up"));

  expiryMessages(now, rules, out);
  return out;
}

// Leaves no mark in rem_, so each call gives a message while the rule is on.
std::vector<Message> Events::endedForGood(std::int64_t now, const Rules& rules) {
  (void)now;
  if (!rules.on("gave_up")) return {};
  return {message("gave_up", {}, rules, "已停止自动重连",
                  "多次重连仍未连通，守护进程已退出，请在页面上手动连接")};
}

bool Events::expiryAskDue(std::int64_t now) const {
  const auto t = static_cast<std::time_t>(now);
  return base::localHour(t) >= kExpiryHour && base::localDay(t) != rem_.askedDay;
}

// The day counts as asked even without an answer, which keeps the last known expiry and puts the
// next question off to another day.
void Events::expiryAsked(std::int64_t now, const std::optional<std::string>& expire) {
  rem_.askedDay = base::localDay(static_cast<std::time_t>(now));
  if (expire) rem_.expire = *expire;
}

void Events::expiryMessages(std::int64_t now, const Rules& rules, std::vector<Message>& out) {
  const auto t = static_cast<std::time_t>(now);
  const std::optional<std::time_t> at = base::parseLocalTime(rem_.expire);
  if (!at) return;
  const std::string expire(base::trim(rem_.expire));
  // An expiry already past is told at whatever hour. Comparing with the expiry's own text, not a
  // flag, tells each date once and lets a renewed one be told when it passes in turn.
  if (*at <= t) {
    if (rem_.expiredFor == rem_.expire) return;
    rem_.expiredFor = rem_.expire;
    if (rules.on("expiry")) {
      out.push_back(message("expiry", {}, rules, "子客户端已过期",
                            "子客户端已于 " + expire + " 到期，隧道将无法连接，请续费后在页面上重新连接"));
    }
    return;
  }
  const std::string day = base::localDay(t);
  // Counts calendar days: from 10:00 on the 1st to 08:00 on the 4th is 3, though only 70 hours.
  const std::int64_t days = calendarDays(t, *at);
  if (base::localHour(t) < kExpiryHour || rem_.expiryDay == day || days > kExpiryAheadDays) return;
  // One reminder a day, used up even with the rule off.
  rem_.expiryDay = day;
  if (!rules.on("expiry")) return;
  // Zero means later today, since a moment already past has returned above.
  if (days == 0) {
    out.push_back(message("expiry", {}, rules, "子客户端今天到期",
                          "子客户端将于今天 " + clockText(*at, now) + " 到期，到期后隧道将无法连接，请及时续费"));
    return;
  }
  out.push_back(message("expiry", {}, rules, "子客户端即将到期",
                        "子客户端将于 " + expire + " 到期（还有 " + std::to_string(days) +
                            " 天），到期后隧道将无法连接，请及时续费"));
}

}  // namespace alert
