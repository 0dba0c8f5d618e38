// The alert settings: the channels with their secrets and which events
// are on, in one file of their own, alerts.json in the data directory. They
// belong to the NAS, not to the tunnel account: an account switch leaves
// them alone.
//
// The file is mode 0600 and written whole (a temporary file, forced to
// disk, renamed over it) under alerts.json.lock, so a reader finds the old
// settings or the new, never a mix. Reading never fails: a missing file is
// no channels and every event on; one that cannot be read as ours (torn,
// from another release, edited by hand into something invalid) too, and it
// is moved aside to alerts.json.broken with one activity-log line, so that
// it is logged once and not at every read.
//
// Every change is checked first (channel.h's validate, at most kMaxChannels,
// the minutes within bounds); a refused one writes nothing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alert/channel.h"
#include "base/error.h"

namespace alert {

inline constexpr std::size_t kMaxChannels = 8;
inline constexpr int kDefaultDownMinutes = 5;
inline constexpr int kMaxDownMinutes = 1440;

struct Settings {
  std::vector<Channel> channels;
  // An event's switch by its name; a name not in the map is on.
  std::map<std::string, bool, std::less<>> events;
  // "Not up for N minutes" raises the down event.
  int downMinutes = kDefaultDownMinutes;
  bool operator==(const Settings&) const = default;
};

Settings loadSettings();
bool eventOn(const Settings& settings, std::string_view event);

// Replaces the whole settings (every channel checked, ids kept as given).
[[nodiscard]] base::Status saveSettings(const Settings& settings);

// The page's changes, each a read, change and write under the lock.
// A new channel gets a fresh id, which comes back.
[[nodiscard]] base::Result<std::string> addChannel(Channel channel);
// A field left nullopt keeps its stored value: the page never holds a
// stored secret, so an unchanged field is sent back empty-handed.
struct ChannelEdit {
  std::optional<std::string> url = std::nullopt;
  std::optional<std::string> deviceKey = std::nullopt;
  std::optional<std::string> secret = std::nullopt;  // "" turns the signing off
};
[[nodiscard]] base::Status editChannel(std::string_view id, const ChannelEdit& edit);
[[nodiscard]] base::Status removeChannel(std::string_view id);
// The event switches (merged into the stored ones) and the minutes.
[[nodiscard]] base::Status saveEventSettings(const std::map<std::string, bool, std::less<>>& events, int downMinutes);

// A channel as the page may show it: no secret, only whether one is set.
struct ChannelView {
  std::string id;
  std::string kind;     // kindName
  std::string label;    // kindLabel
  std::string address;  // displayAddress of the URL
  bool hasDeviceKey = false;
  bool hasSecret = false;
};
std::vector<ChannelView> channelViews(const Settings& settings);

// Masks every stored secret (secretParts of each stored channel, and of
// `also`: a channel not stored yet) in a text as "****". A part of eight
// characters or more is masked wherever it stands; a shorter device key or
// signing secret only as a whole word (tunnel::maskSecrets), lest "ab"
// take letters out of every other word. The store is read once, when the
// mask is made.
class SecretMask {
 public:
  explicit SecretMask(std::span<const Channel> also = {});
  std::string operator()(std::string_view text) const;

 private:
  std::vector<std::string> anywhere_;  // longest first
  std::vector<std::string> words_;
};
// One text, with a mask made for it.
std::string maskSecrets(std::string_view text, std::span<const Channel> also = {});

std::string storePath();

}  // namespace alert
