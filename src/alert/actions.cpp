#include "alert/actions.h"

#include <charconv>
#include <string>
#include <vector>

#include "alert/channel.h"
#include "alert/send.h"
#include "alert/store.h"
#include "base/text.h"
#include "runtime/log.h"

namespace alert {
namespace {

constexpr EventSwitch kSwitches[] = {
    {"down", "节点断线超过", "分钟"},
    {"all_down", "全部节点断线"},
    {"recovered", "恢复在线"},
    {"refused", "密钥或登录被拒绝"},
    {"gave_up", "进程守护停止重连"},
    {"expiry", "子客户端即将到期（7 天内，每天一次）"},
};

void setError(page::PageData& page, std::string text) {
  page.Message = std::move(text);
  page.MessageType = "error";
}

void setDone(page::PageData& page, std::string text) {
  page.Message = std::move(text);
  page.MessageType.clear();
}

// A pasted value often carries a blank or a line break at either end.
std::string field(const page::Form& form, std::string_view name) {
  return std::string(base::trimAscii(form.get(name)));
}

// What is not a whole number in range reads as 0, which the store refuses
// with its own words.
int minutesOf(std::string_view text) {
  text = base::trimAscii(text);
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

const Channel* storedChannel(const Settings& s, std::string_view id) {
  for (const Channel& c : s.channels) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace

std::span<const EventSwitch> eventSwitches() { return kSwitches; }

void actionAdd(const page::Form& form, const state::Config&, page::PageData& page) {
  const std::string kindText = field(form, "kind");
  const std::optional<Kind> kind = kindFromName(kindText);
  if (!kind) {
    setError(page, "请选择提醒渠道的类型");
    return;
  }
  page.Alerts.AddKind = kindText;
  // Only the fields this kind uses: one typed for another kind and then
  // hidden by a change of the choice is not the owner's meaning.
  Channel channel{"", *kind, field(form, "url"), "", ""};
  if (*kind == Kind::bark) channel.deviceKey = field(form, "device_key");
  if (*kind == Kind::dingtalk || *kind == Kind::feishu) channel.secret = field(form, "secret");
  const base::Result<std::string> id = addChannel(channel);
  // The store's refusals are sentences of its own that quote nothing typed;
  // masking them with what was typed would blank an example address in
  // them that the owner happened to type as it stands.
  if (!id) {
    runtime::writeActivity("添加提醒渠道失败", std::string(kindLabel(*kind)) + "：" + id.error().text());
    setError(page, id.error().text());
    return;
  }
  runtime::writeActivity("已添加提醒渠道", shortName(channel));
  page.Alerts.AddKind.clear();
  setDone(page, "已添加提醒渠道");
}

void actionRemove(const page::Form& form, const state::Config&, page::PageData& page) {
  const std::string id = field(form, "id");
  const Settings before = loadSettings();
  const Channel* gone = storedChannel(before, id);
  if (const base::Status st = removeChannel(id); !st) {
    setError(page, st.error().text());
    return;
  }
  runtime::writeActivity("已删除提醒渠道", gone != nullptr ? shortName(*gone) : std::string());
  setDone(page, "已删除");
}

void actionTest(const page::Form& form, const state::Config&, page::PageData& page) {
  const TestResult result = sendTestStored(field(form, "id"));
  if (result.ok) {
    setDone(page, result.text);
  } else {
    setError(page, "发送失败：" + result.text);
  }
}

void actionEvents(const page::Form& form, const state::Config&, page::PageData& page) {
  std::map<std::string, bool, std::less<>> events;
  std::vector<std::string> off;
  for (const EventSwitch& s : kSwitches) {
    const bool on = !form.get("event_" + std::string(s.name)).empty();
    events.emplace(s.name, on);
    if (!on) off.emplace_back(s.labelTail.empty() ? s.label : "节点断线");
  }
  const int minutes = minutesOf(form.get("down_minutes"));
  if (const base::Status st = saveEventSettings(events, minutes); !st) {
    setError(page, st.error().text());
    return;
  }
  runtime::writeActivity("已保存提醒设置", "断线 " + std::to_string(minutes) + " 分钟后提醒" +
                                               (off.empty() ? std::string() : "，已关闭：" + base::join(off, "、")));
  setDone(page, "已保存");
}

void fillAlerts(page::PageData& page) {
  const Settings s = loadSettings();
  page::AlertsInfo& out = page.Alerts;
  out.Shown = true;
  out.Channels.clear();
  for (const ChannelView& v : channelViews(s)) {
    out.Channels.push_back({v.id, v.label, v.address, v.hasDeviceKey, v.hasSecret});
  }
  out.Full = s.channels.size() >= kMaxChannels;
  out.Events.clear();
  for (const EventSwitch& e : kSwitches) {
    out.Events.push_back(
        {std::string(e.name), std::string(e.label), std::string(e.labelTail), eventOn(s, e.name), !e.labelTail.empty()});
  }
  out.DownMinutes = s.downMinutes;
}

}  // namespace alert
