/*
 * Keeps the alert channels, event switches and minutes in one JSON file, and hides their secrets
 * in text. A change to part of the settings takes the lock, reads and decodes what is stored,
 * alters that copy, checks it whole and then replaces the file. A plain read takes no lock unless
 * the file turns out to be bad and has to be moved aside. The mask is built from the stored
 * channels plus those handed in, and then works without reading the store again.
 */
#include "alert/store.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "runtime/file_lock.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "tunnel/client_log.h"

namespace alert {
namespace {

constexpr std::size_t kMaxStoreBytes = 64 * 1024;
// decode accepts this number alone, and encode writes it inside a literal, so the two change
// together.
constexpr int kFormat = 1;
// Parts at least this long are masked wherever they stand.
constexpr std::size_t kWholeWordBelow = 8;

using Value = base::json::Value;

// A file of its own, because a save renames a new file over the store: a lock on the store itself
// would stay with the replaced file.
std::string lockPath() { return storePath() + ".lock"; }

// The lock lasts as long as the returned object, so callers keep it in a local until their write
// is done.
[[nodiscard]] base::Result<runtime::FileLock> storeLock() {
  (void)base::makeDirs(runtime::paths().varDir, 0750);
  runtime::FileLock lock(lockPath(), runtime::LockMode::exclusive, runtime::LockWait::yes, 0600);
  if (!lock.held()) {
    return std::unexpected(base::errnoError(lock.opened() ? "flock" : "open", lockPath(), lock.error()));
  }
  return lock;
}

// The last member with the key wins, as the loop does not stop at the first; nullptr when there is
// none. The pointer is into obj.
const Value* member(const Value& obj, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k == key) found = &v;
  }
  return found;
}

// False means a value of the wrong type. An absent key is no error and leaves out as it was.
bool readText(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = member(obj, key);
  if (v == nullptr) return true;
  if (v->type != Value::Type::string) return false;
  out = v->s;
  return true;
}

// The settings the text holds, or nothing when it is not a whole file of
// ours whose every channel would still be accepted.
std::optional<Settings> decode(std::string_view text) {
  base::Result<Value> doc = base::json::parse(text);
  if (!doc || doc->type != Value::Type::object) return std::nullopt;
  const Value* format = member(*doc, "format");
  if (format == nullptr || format->type != Value::Type::integer || format->i != kFormat) return std::nullopt;
  Settings s;
  if (const Value* list = member(*doc, "channels")) {
    if (list->type != Value::Type::array || list->items.size() > kMaxChannels) return std::nullopt;
    for (const Value& item : list->items) {
      if (item.type != Value::Type::object) return std::nullopt;
      Channel c;
      std::string kind;
      if (!readText(item, "id", c.id) || !readText(item, "kind", kind) || !readText(item, "url", c.url) ||
          !readText(item, "device_key", c.deviceKey) || !readText(item, "secret", c.secret)) {
        return std::nullopt;
      }
      const std::optional<Kind> k = kindFromName(kind);
      if (c.id.empty() || !k) return std::nullopt;
      c.kind = *k;
      if (!validate(c)) return std::nullopt;
      // Edits and stored test sends take the first channel with an id, so a second one with the
      // same id would be out of reach.
      if (std::ranges::any_of(s.channels, [&](const Channel& o) { return o.id == c.id; })) return std::nullopt;
      s.channels.push_back(std::move(c));
    }
  }
  if (const Value* events = member(*doc, "events")) {
    if (events->type != Value::Type::object) return std::nullopt;
    for (const auto& [name, on] : events->members) {
      if (on.type != Value::Type::boolean) return std::nullopt;
      s.events[name] = on.b;
    }
  }
  if (const Value* minutes = member(*doc, "down_minutes")) {
    // The range is checked before the cast, so a huge number is refused and not cut down to an int
    // that looks valid.
    if (minutes->type != Value::Type::integer || minutes->i < 1 || minutes->i > kMaxDownMinutes) return std::nullopt;
    s.downMinutes = static_cast<int>(minutes->i);
  }
  return s;
}

std::string encode(const Settings& s) {
  std::string out = "{\n  \"format\": 1,\n  \"channels\": [";
  for (std::size_t i = 0; i < s.channels.size(); ++i) {
    const Channel& c = s.channels[i];
    out += i == 0 ? "\n    {" : ",\n    {";
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"id", c.id}, {"kind", kindName(c.kind)}, {"url", c.url}, {"device_key", c.deviceKey}, {"secret", c.secret}};
    bool first = true;
    for (const auto& [key, value] : fields) {
      if (!first) out += ", ";
      first = false;
      base::json::appendQuoted(out, key);
      out += ": ";
      base::json::appendQuoted(out, value);
    }
    out += "}";
  }
  out += s.channels.empty() ? "],\n  \"events\": {" : "\n  ],\n  \"events\": {";
  bool first = true;
  for (const auto& [name, on] : s.events) {
    if (!first) out += ", ";
    first = false;
    base::json::appendQuoted(out, name);
    out += on ? ": true" : ": false";
  }
  out += "},\n  \"down_minutes\": " + std::to_string(s.downMinutes) + "\n}\n";
  return out;
}

// A file that cannot be ours goes aside, once, so that the owner's next
// save starts clean and the reason is in the log one time. REQUIRES: the
// store lock.
void setAside(const std::string& why) {
  const std::string path = storePath();
  if (::rename(path.c_str(), (path + ".broken").c_str()) == 0) {
    runtime::writeLog("提醒设置文件无法读取（" + why + "），已改名为 alerts.json.broken，提醒渠道需要重新添加");
  }
}

// The stored settings; a file that is no good is set aside. REQUIRES: the
// store lock, when `lockHeld`; otherwise it is taken for the setting aside.
Settings readStored(bool lockHeld) {
  base::Result<std::string> text = base::readRegularFileLimited(storePath(), kMaxStoreBytes);
  if (!text && base::isNotExist(text.error())) return {};
  std::optional<Settings> s;
  if (text) s = decode(*text);
  if (s) return *s;
  const std::string why = text ? std::string("内容无效") : text.error().text();
  // Taking the lock again here would wait for the one the caller already holds.
  if (lockHeld) {
    setAside(why);
    return {};
  }
  base::Result<runtime::FileLock> lock = storeLock();
  if (!lock) return {};
  // A save may have replaced it while the lock was awaited.
  base::Result<std::string> again = base::readRegularFileLimited(storePath(), kMaxStoreBytes);
  if (again && (s = decode(*again))) return *s;
  // Another reader may have moved the bad file aside by now; then there is nothing left to rename
  // or log.
  if (!again && base::isNotExist(again.error())) return {};
  setAside(why);
  return {};
}

[[nodiscard]] base::Status checkAll(const Settings& s) {
  if (s.channels.size() > kMaxChannels) return base::fail("最多只能添加 8 个提醒渠道");
  for (const Channel& c : s.channels) TRY(validate(c));
  if (s.downMinutes < 1 || s.downMinutes > kMaxDownMinutes) return base::fail("断线提醒的分钟数必须在 1 到 1440 之间");
  return {};
}

[[nodiscard]] base::Status writeLocked(const Settings& s) {
  TRY(checkAll(s));
  return base::replaceFile(storePath(), encode(s), 0600);
}

// The lock is held from before the read until after the write, so two changes at once cannot start
// from the same settings and lose one. change works on a copy in memory, and its error returns
// before the write. It must not take the store lock itself.
[[nodiscard]] base::Status update(const std::function<base::Status(Settings&)>& change) {
  base::Result<runtime::FileLock> lock = storeLock();
  if (!lock) return std::unexpected(lock.error());
  Settings s = readStored(true);
  TRY(change(s));
  return writeLocked(s);
}

// Twelve hex digits from six random bytes, drawn again while a channel in s has them. The store
// lock must be held through the write, or another save could take the same id.
std::string freshId(const Settings& s) {
  for (;;) {
    unsigned char raw[6] = {};
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
      // Ids only need to differ from each other.
      for (unsigned char& b : raw) b = static_cast<unsigned char>(std::rand());
    }
    char text[13];
    // Each byte writes two digits and a NUL that the next one overwrites. The last, i = 5, fills
    // places 10 and 11 and puts its NUL at 12, the end of text.
    for (int i = 0; i < 6; ++i) std::snprintf(text + 2 * i, 3, "%02x", raw[i]);
    std::string id(text, 12);
    if (std::ranges::none_of(s.channels, [&](const Channel& c) { return c.id == id; })) return id;
  }
}

Channel* findChannel(Settings& s, std::string_view id) {
  for (Channel& c : s.channels) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

constexpr char kGone[] = "找不到这个提醒渠道，请刷新页面";

}  // namespace

std::string storePath() { return runtime::paths().varDir + "/alerts.json"; }

Settings loadSettings() { return readStored(false); }

bool eventOn(const Settings& settings, std::string_view event) {
  const auto it = settings.events.find(event);
  return it == settings.events.end() || it->second;
}

base::Status saveSettings(const Settings& settings) {
  base::Result<runtime::FileLock> lock = storeLock();
  if (!lock) return std::unexpected(lock.error());
  return writeLocked(settings);
}

base::Result<std::string> addChannel(Channel channel) {
  std::string id;
  TRY(update([&](Settings& s) -> base::Status {
    if (s.channels.size() >= kMaxChannels) return base::fail("最多只能添加 8 个提醒渠道");
    TRY(validate(channel));
    // An id the caller set is replaced. The new one is copied out before the channel is moved into
    // the list, and is returned only if the write succeeds.
    id = channel.id = freshId(s);
    s.channels.push_back(std::move(channel));
    return {};
  }));
  return id;
}

base::Status editChannel(std::string_view id, const ChannelEdit& edit) {
  return update([&](Settings& s) -> base::Status {
    Channel* c = findChannel(s, id);
    if (c == nullptr) return base::fail(kGone);
    if (edit.url) c->url = *edit.url;
    if (edit.deviceKey) c->deviceKey = *edit.deviceKey;
    if (edit.secret) c->secret = *edit.secret;
    // Checked after all the fields are in, so a new URL and device key are judged together and not
    // against the old ones.
    return validate(*c);
  });
}

base::Status removeChannel(std::string_view id) {
  return update([&](Settings& s) -> base::Status {
    const auto gone = std::ranges::remove_if(s.channels, [&](const Channel& c) { return c.id == id; });
    if (gone.empty()) return base::fail(kGone);
    s.channels.erase(gone.begin(), gone.end());
    return {};
  });
}

base::Status saveEventSettings(const std::map<std::string, bool, std::less<>>& events, int downMinutes) {
  return update([&](Settings& s) -> base::Status {
    for (const auto& [name, on] : events) s.events[name] = on;
    // The bounds are checked in writeLocked: 0 minutes fails there, and the switches merged above
    // are not saved either.
    s.downMinutes = downMinutes;
    return {};
  });
}

std::vector<ChannelView> channelViews(const Settings& settings) {
  std::vector<ChannelView> out;
  for (const Channel& c : settings.channels) {
    out.push_back({c.id, std::string(kindName(c.kind)), std::string(kindLabel(c.kind)), displayAddress(c.url),
                   !c.deviceKey.empty(), !c.secret.empty()});
  }
  return out;
}

namespace {

// Adds the channels' parts to those already in out, without duplicates, and sorts the whole list
// again, so stored and extra channels end up in one order.
std::vector<std::string> partsOf(std::span<const Channel> channels, std::vector<std::string> out = {}) {
  for (const Channel& c : channels) {
    for (std::string& part : secretParts(c)) {
      if (std::ranges::find(out, part) == out.end()) out.push_back(std::move(part));
    }
  }
  // The longer first: a part inside another must not leave the rest showing.
  std::ranges::stable_sort(out, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

SecretMask::SecretMask(std::span<const Channel> also) {
  // A part of 8 characters goes to anywhere_, one of 7 to words_, each keeping the longest-first
  // order. Reading the store may take its lock to move a bad file aside, so a mask must not be
  // made while that lock is held.
  for (std::string& part : partsOf(also, partsOf(loadSettings().channels))) {
    (part.size() < kWholeWordBelow ? words_ : anywhere_).push_back(std::move(part));
  }
}

std::string SecretMask::operator()(std::string_view text) const {
  std::string out(text);
  for (const std::string& part : anywhere_) {
    // The search goes on behind the four stars, so a part that is itself made of stars cannot
    // match its own mask for ever.
    for (std::size_t at = out.find(part); at != std::string::npos; at = out.find(part, at + 4)) {
      out.replace(at, part.size(), "****");
    }
  }
  return words_.empty() ? out : tunnel::maskSecrets(out, words_);
}

std::string maskSecrets(std::string_view text, std::span<const Channel> also) { return SecretMask(also)(text); }

}  // namespace alert
