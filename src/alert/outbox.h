// Alerts not sent yet: one entry per message and channel, kept in memory by
// the one process that sends them (the resident supervisor) and stored in
// alert_outbox in the data directory (0600; it names channels by id, never
// a secret), so that a restart loses none.
//
// An entry is tried when raised, then again 30 s, 1, 2, 5, 10 and 30
// minutes after each failure, then every 30 minutes, until 24 hours after
// it was raised; then it is dropped. At most kMaxPending wait: a new one
// beyond that drops the oldest, which is logged once per enqueue and
// counted (takeDropped) for a later message to mention. Every try, sent or
// failed, and every drop is one activity-log line in Chinese naming the
// channel by its short name, secrets masked.
//
// The file is written whole (base::replaceFile) after each change: a process
// killed while writing, or a full disk, leaves the file as it was. What
// could not be stored stays in memory and is tried all the same; the
// failure is logged once until a write succeeds again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alert/channel.h"
#include "base/error.h"

namespace alert {

inline constexpr std::size_t kMaxPending = 100;
inline constexpr std::int64_t kGiveUpSeconds = 24 * 3600;

// Seconds before the next try after the attempts-th failed one (1 = first).
std::int64_t retryDelay(int attempts);

// One try or drop, as deliverDue reports it (the event list's material).
struct Delivery {
  std::string channelId;
  std::string channel;  // shortName; empty when the channel is gone
  Message message;
  bool sent = false;
  int attempt = 0;      // this try's number, from 1; 0 for a drop without a try
  bool final = false;   // no further try: sent, given up, or the channel gone
  std::string error;    // masked
  std::string logLine;  // the activity-log line written for it
};

using SendFn = std::function<base::Status(const Channel&, const Message&)>;

class Outbox {
 public:
  // Reads alert_outbox; a missing file is an empty outbox, one that cannot
  // be read too (one log line).
  Outbox();

  // Queues the message for each channel, first due at `now` (Unix seconds).
  void enqueue(const Message& message, std::span<const Channel> channels, std::int64_t now);
  // Tries every entry due at `now`, oldest first, each once, and drops
  // those past their 24 hours or whose channel is no longer stored (the
  // channels are read from the store, so an edit takes effect).
  std::vector<Delivery> deliverDue(std::int64_t now, const SendFn& send);
  std::vector<Delivery> deliverDue(std::int64_t now);

  // Makes every waiting entry due at `now`: the way out is back (a node
  // came up again, or a new supervisor took over), and a message held back
  // by its retry delay would follow what happened since by up to half an
  // hour. The file is written only when an entry moved.
  void retryNow(std::int64_t now);

  // How many were dropped for room since the last call; back to zero.
  std::size_t takeDropped();
  std::size_t size() const { return entries_.size(); }
  // When the next try is due; nullopt when none waits.
  std::optional<std::int64_t> nextDue() const;

 private:
  struct Entry {
    std::string channel;
    Message message;
    std::int64_t raised = 0;
    std::int64_t next = 0;
    int attempts = 0;
  };
  void store();

  std::vector<Entry> entries_;
  std::size_t dropped_ = 0;
  bool unstored_ = false;
};

std::string outboxPath();

}  // namespace alert
