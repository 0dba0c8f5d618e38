/*
 * Holds alerts in an in-memory list, ordered oldest first, and mirrors it to one JSON file. The
 * constructor loads that file, enqueue appends entries and deliverDue rebuilds the list without
 * those sent or given up. Whatever alters the list, a retry time or the drop count ends in
 * store(), which rewrites the whole document. Trimming cuts from the front, so the order must be
 * kept wherever the list is rebuilt.
 */
#include "alert/outbox.h"

#include <algorithm>

#include "alert/send.h"
#include "alert/store.h"
#include "base/file.h"
#include "base/json.h"
#include "runtime/log.h"
#include "runtime/paths.h"

namespace alert {
namespace {

// A hundred entries of short texts; more is no file of ours.
constexpr std::size_t kMaxOutboxBytes = 1024 * 1024;
constexpr std::int64_t kDelays[] = {30, 60, 120, 300, 600, 1800};

using Value = base::json::Value;

// Scans to the end, so with a duplicate key the last one wins; null when the key is absent.
const Value* member(const Value& obj, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k == key) found = &v;
  }
  return found;
}

std::string textOf(const Value& obj, std::string_view key) {
  const Value* v = member(obj, key);
  return v != nullptr && v->type == Value::Type::string ? v->s : std::string();
}

std::optional<std::int64_t> intOf(const Value& obj, std::string_view key) {
  const Value* v = member(obj, key);
  if (v == nullptr || v->type != Value::Type::integer) return std::nullopt;
  return v->i;
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  base::json::appendQuoted(out, key);
  out += ':';
  base::json::appendQuoted(out, value);
}

// An empty value is written as null, which intOf reads back as nullopt, so an unset since or until
// survives the round trip.
void appendInt(std::string& out, std::string_view key, const std::optional<std::int64_t>& value) {
  out += ',';
  base::json::appendQuoted(out, key);
  out += ':';
  out += value ? std::to_string(*value) : "null";
}

// What the log says of a message: its title, else its event's name.
std::string about(const Message& m) { return m.title.empty() ? m.event : m.title; }

}  // namespace

std::string outboxPath() { return runtime::paths().varDir + "/alert_outbox"; }

// Attempts below 1 count as 1 and those past the table use its last entry: 1 gives 30, 4 gives
// 300, 7 and up give 1800.
std::int64_t retryDelay(int attempts) {
  const std::size_t i = static_cast<std::size_t>(std::max(attempts, 1)) - 1;
  return i < std::size(kDelays) ? kDelays[i] : kDelays[std::size(kDelays) - 1];
}

Outbox::Outbox() {
  base::Result<std::string> text = base::readRegularFileLimited(outboxPath(), kMaxOutboxBytes);
  if (!text) {
    if (!base::isNotExist(text.error())) runtime::writeLog("提醒队列无法读取，已清空：" + text.error().text());
    return;
  }
  base::Result<Value> doc = base::json::parse(*text);
  const Value* list = doc && doc->type == Value::Type::object ? member(*doc, "entries") : nullptr;
  // A missing format also fails here, because an empty optional compares unequal to 1.
  if (list == nullptr || list->type != Value::Type::array || intOf(*doc, "format") != 1) {
    runtime::writeLog("提醒队列文件内容无效，已清空");
    return;
  }
  // Negative counts become 0 before the cast, which would otherwise turn them into huge unsigned
  // values.
  dropped_ = static_cast<std::size_t>(std::max<std::int64_t>(intOf(*doc, "dropped").value_or(0), 0));
  for (const Value& item : list->items) {
    if (item.type != Value::Type::object) continue;
    Entry e;
    e.channel = textOf(item, "channel");
    e.raised = intOf(item, "raised").value_or(0);
    // Without a stored next time the entry is due from the moment it was raised.
    e.next = intOf(item, "next").value_or(e.raised);
    // The clamp keeps the value within int and leaves room for deliverDue to increment it.
    e.attempts = static_cast<int>(std::clamp<std::int64_t>(intOf(item, "attempts").value_or(0), 0, 1'000'000));
    e.message.event = textOf(item, "event");
    e.message.node = textOf(item, "node");
    e.message.since = intOf(item, "since");
    e.message.until = intOf(item, "until");
    e.message.title = textOf(item, "title");
    e.message.text = textOf(item, "text");
    if (e.channel.empty() || e.raised <= 0) continue;
    entries_.push_back(std::move(e));
  }
  if (entries_.size() > kMaxPending) entries_.erase(entries_.begin(), entries_.end() - kMaxPending);
}

void Outbox::enqueue(const Message& message, std::span<const Channel> channels, std::int64_t now) {
  for (const Channel& c : channels) entries_.push_back({c.id, message, now, now, 0});
  if (entries_.size() > kMaxPending) {
    // With 99 waiting and 3 channels the list reaches 102, so the first 2 go.
    const std::size_t over = entries_.size() - kMaxPending;
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(over));
    dropped_ += over;
    runtime::writeLog("提醒积压过多（最多 " + std::to_string(kMaxPending) + " 条），丢弃了最早的 " +
                      std::to_string(over) + " 条未发出的提醒");
  }
  store();
}

std::vector<Delivery> Outbox::deliverDue(std::int64_t now) { return deliverDue(now, alert::send); }

// Walks the list once, moving entries that stay into kept, which then replaces entries_. Until
// that swap entries_ holds moved-from items, so send must not call back into this outbox.
std::vector<Delivery> Outbox::deliverDue(std::int64_t now, const SendFn& send) {
  std::vector<Delivery> out;
  if (entries_.empty()) return out;
  const Settings settings = loadSettings();
  const SecretMask mask;
  bool changed = false;
  std::vector<Entry> kept;
  for (Entry& e : entries_) {
    const Channel* channel = nullptr;
    for (const Channel& c : settings.channels) {
      if (c.id == e.channel) channel = &c;
    }
    Delivery d;
    d.channelId = e.channel;
    d.channel = channel != nullptr ? shortName(*channel) : "";
    d.message = e.message;
    // Checked before the due time, so an entry exactly 24 hours old is dropped without another
    // try, and a deleted channel's entry goes even while its retry is still ahead.
    if (channel == nullptr || now - e.raised >= kGiveUpSeconds) {
      d.final = true;
      d.attempt = e.attempts;
      d.logLine = channel == nullptr ? "提醒未发出（提醒渠道已删除）：" + about(e.message)
                                     : "提醒发送失败（共 " + std::to_string(e.attempts) +
                                           " 次，已超过 24 小时，不再重试）：" + d.channel + "，" + about(e.message);
    } else if (e.next <= now) {
      d.attempt = ++e.attempts;
      const base::Status st = send(*channel, e.message);
      d.sent = d.final = st.has_value();
      if (d.sent) {
        d.logLine = "提醒已发送：" + d.channel + "，" + about(e.message);
      } else {
        d.error = mask(st.error().text());
        // Counted from this pass, not from the planned time: a second failure at 1000 is next due
        // at 1060, however late the try was.
        e.next = now + retryDelay(e.attempts);
        d.logLine = "提醒发送失败（第 " + std::to_string(e.attempts) + " 次，稍后重试）：" + d.channel + "，" +
                    about(e.message) + "：" + d.error;
      }
    } else {
      // Not due yet: kept in its place with no Delivery, and by itself no reason to write the
      // file.
      kept.push_back(std::move(e));
      continue;
    }
    changed = true;
    // Masks the whole line, since the title in it comes from the message and not only from the
    // error masked above.
    d.logLine = mask(d.logLine);
    runtime::writeLog(d.logLine);
    if (!d.final) kept.push_back(std::move(e));
    out.push_back(std::move(d));
  }
  entries_ = std::move(kept);
  if (changed) store();
  return out;
}

// Leaves attempts alone, so the backoff goes on where it was: an entry with 5 failures that fails
// again waits 1800 seconds.
void Outbox::retryNow(std::int64_t now) {
  bool moved = false;
  for (Entry& e : entries_) {
    if (e.next > now) {
      e.next = now;
      moved = true;
    }
  }
  if (moved) store();
}

std::size_t Outbox::takeDropped() {
  const std::size_t n = dropped_;
  if (n == 0) return 0;
  // Zeroed and stored before returning, so a restart does not report the same drops again.
  dropped_ = 0;
  store();
  return n;
}

std::optional<std::int64_t> Outbox::nextDue() const {
  std::optional<std::int64_t> due;
  for (const Entry& e : entries_) {
    // The 24-hour end counts as due too: raised at 0 and failed at 85800, the next try would be
    // 87600, but 86400 is returned so the drop happens on time.
    const std::int64_t at = std::min(e.next, e.raised + kGiveUpSeconds);
    if (!due || at < *due) due = at;
  }
  return due;
}

void Outbox::store() {
  std::string out = "{\"format\":1,\"dropped\":" + std::to_string(dropped_) + ",\"entries\":[";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    out += i == 0 ? "\n{" : ",\n{";
    // Written by hand because the append helpers start with a comma, which the first member must
    // not have.
    out += "\"channel\":";
    base::json::appendQuoted(out, e.channel);
    appendInt(out, "raised", e.raised);
    appendInt(out, "next", e.next);
    appendInt(out, "attempts", e.attempts);
    appendText(out, "event", e.message.event);
    appendText(out, "node", e.message.node);
    appendInt(out, "since", e.message.since);
    appendInt(out, "until", e.message.until);
    appendText(out, "title", e.message.title);
    appendText(out, "text", e.message.text);
    out += '}';
  }
  out += "]}\n";
  (void)base::makeDirs(runtime::paths().varDir, 0750);
  const base::Status st = base::replaceFile(outboxPath(), out, 0600);
  // unstored_ still holds the previous write's outcome here, so a line is logged only when the
  // outcome flips; it must be updated after both branches.
  if (!st && !unstored_) {
    runtime::writeLog("提醒队列无法写入文件（" + st.error().text() + "），未写入的提醒留在内存中照常重试");
  } else if (st && unstored_) {
    runtime::writeLog("提醒队列已重新写入文件");
  }
  unstored_ = !st;
}

}  // namespace alert
