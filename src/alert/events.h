// Which alerts the owner gets: the samples of the nodes' links, the
// supervisor's notes and the sub-client's expiry turned into messages. Pure:
// the clock comes with each observation, so a test steps it, and nothing is
// read or written here (dispatch.h does that).
//
// The events, each under its switch in the settings (store.h):
//  - down: a node not up for the settings' minutes while the tunnel should
//    run; one message per outage and node.
//  - all_down: every node not up, the last of them for those minutes too:
//    one message instead of the per-node ones still due. The same threshold
//    as down, so that one message replaces several instead of following
//    them by a minute or two.
//  - recovered: a node up again after an outage that was told (by down or
//    all_down), with the outage's length, its span and its reason.
//  - refused: the service refused the stored login, or a node refused the
//    connection key; once until it is settled (the note cleared, every node
//    up).
//  - gave_up: the supervisor stopped reconnecting (the key kept being
//    refused) or ended without the tunnel up.
//  - expiry: the sub-client expires within 7 calendar days: once a day
//    from kExpiryHour local time (or the first sample after it), "today" on
//    the day itself, and once when it has expired.
// A node that fell kFlapDrops times within an hour is flapping: its down
// messages are held back and one summary ("flapping", under the down switch)
// goes out at most once an hour while it lasts. A recovery of an outage that
// was told is still told, so that every down message has its end.
//
// What must outlive the process (the outages told, the notes told, the
// expiry days) is Remembered, which the caller keeps in a file; changed()
// says when it needs writing, which is only when something was told or
// ended: an idle tunnel changes nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert/channel.h"
#include "tunnel/link_state.h"
#include "tunnel/node_names.h"

namespace alert {

inline constexpr int kFlapDrops = 3;
inline constexpr std::int64_t kFlapWindow = 3600;
inline constexpr int kExpiryHour = 9;
inline constexpr std::int64_t kExpiryAheadDays = 7;

// One sample of the supervisor.
struct Observation {
  std::int64_t now = 0;  // Unix seconds
  // The tunnel should run: no owner's stop, the application not stopped,
  // an account stored. Outages while it should not are nobody's news.
  bool meant = true;
  std::vector<tunnel::NodeLink> links;
  bool loginRefused = false;  // the supervisor's note: the service refused the login
  bool keyGaveUp = false;     // the supervisor's note: it stopped after refused keys
};

// How the messages are made and which go out.
struct Rules {
  std::string host;          // the NAS's name, in every title
  tunnel::NodeNames names;   // the nodes' names, beside their addresses
  std::int64_t downSeconds = 300;
  std::function<bool(std::string_view event)> on = [](std::string_view) { return true; };
};

// The part of the state that outlives the supervisor.
struct Remembered {
  struct Outage {
    std::string node;
    std::int64_t since = 0;
    std::string reason;  // why, in the owner's words, as last known
    bool operator==(const Outage&) const = default;
  };
  std::vector<Outage> told;  // outages told and not yet over
  bool allDownTold = false;
  bool loginRefusedTold = false;
  bool keyRefusedTold = false;
  bool gaveUpTold = false;
  std::map<std::string, std::int64_t> flapTold;  // node: when its last summary went out
  std::string expire;        // the sub-client's expiry as the service last gave it
  std::string askedDay;      // the local day the service was last asked
  std::string expiryDay;     // the local day of the last "expires soon"
  std::string expiredFor;    // the expiry already told as past
  bool operator==(const Remembered&) const = default;
};

std::string rememberedText(const Remembered& r);
// Never fails: text that cannot be read gives nothing remembered.
Remembered rememberedFrom(std::string_view text);

class Events {
 public:
  explicit Events(Remembered remembered = {});

  std::vector<Message> observe(const Observation& o, const Rules& rules);
  // The supervisor ends for good with the tunnel not up.
  std::vector<Message> endedForGood(std::int64_t now, const Rules& rules);

  // Whether the service is to be asked for the expiry now: once a local day,
  // from kExpiryHour on.
  bool expiryAskDue(std::int64_t now) const;
  // The asking's outcome (nullopt: no answer, the last one stands).
  void expiryAsked(std::int64_t now, const std::optional<std::string>& expire);

  // A node came back up in the last observation: whatever waits to be sent
  // may get through now.
  bool recoveredNow() const { return recoveredNow_; }

  const Remembered& remembered() const { return rem_; }
  // Remembered changed since the last call; back to false.
  bool takeChanged();

 private:
  struct Track {
    bool seen = false;
    bool up = false;
    std::int64_t outSince = -1;  // -1: up
    tunnel::Cause cause = tunnel::Cause::none;
    tunnel::LinkState state = tunnel::LinkState::down;  // as last sampled
    bool told = false;
    std::deque<std::int64_t> drops;
  };
  void expiryMessages(std::int64_t now, const Rules& rules, std::vector<Message>& out);
  void forgetOutage(const std::string& node);

  Remembered rem_;
  Remembered written_;
  std::map<std::string, Track> tracks_;
  bool recoveredNow_ = false;
};

}  // namespace alert
