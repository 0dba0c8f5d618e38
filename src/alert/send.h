// Sending one alert request through the network stack (curl/).
//
// The request goes to the channel's own host and nowhere else: no redirect
// is followed, a certificate is always verified, plain HTTP only to a LAN
// or loopback receiver (channel.h) — checked again when the connection is
// made, so a .local or .lan name that resolves to an outside address is
// refused — and never through a proxy. Each exchange is bounded by 10 s,
// its answer by 64 KiB. Nothing is logged here: the caller's line names
// the channel by its short name, never its address.
#pragma once

#include <cstdint>
#include <string>

#include "alert/channel.h"
#include "base/error.h"

namespace alert {

// Sends the message now (the clock read for the signatures); ok, or the
// transport's or the receiver's error.
[[nodiscard]] base::Status send(const Channel& channel, const Message& message);

// The page's "发送测试" for a channel: "已发送", or why not, as the owner
// reads it. One activity-log line either way.
struct TestResult {
  bool ok = false;
  std::string text;
};
inline constexpr char kTestSent[] = "已发送";
TestResult sendTest(const Channel& channel);
// The same for a stored channel, by its id ("找不到这个提醒渠道" when gone).
TestResult sendTestStored(std::string_view id);

// The message of a test send.
Message testMessage();

// Test hooks: the exchange's time limit (10000 ms).
void setSendTimeoutMsForTest(long ms);

}  // namespace alert
