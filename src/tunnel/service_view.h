// What the service sees of the tunnel: the selected sub-client's connection
// flag (service/login.h's connectFlag) beside what the NAS sees of its
// nodes, and how long the two have disagreed.
//
// Each time something asks the service anyway, the flag is an observation:
// the page's account view (at most once per kAccountViewSeconds) and the
// supervisor, every kServiceCheckSeconds while the tunnel should run and a
// password is stored. An observation disagrees when a node is up and the
// service says not connected ("nas-up": the outside may not reach the NAS),
// or when the service says connected while the tunnel should run and no
// node is up ("nas-down": often another device using the same sub-client).
// A disagreement counts from the first observation that disagreed, as long
// as every later one disagreed the same way; one that has lasted
// kServiceMismatchSeconds (the service's flag lags a connect) is written to
// the link history as "service-mismatch <side> <seconds>", and its end, an
// observation that no longer disagrees, as "service-agreed <side>
// <seconds>" (link_history.h); the activity log gets a line for each. A
// flag the service wrote in no way known (service says nothing) leaves the
// disagreement as it stands and shows nothing.
//
// The latest observation is kept in service_view in the data directory
// (0600, a regular file only, replaced whole through a temporary file;
// nothing secret): written when the flag or the disagreement changes, or
// when the stored one is older than kServiceViewRewriteSeconds, so that an
// idle NAS's disks may sleep. It is read, never written, by the status
// view. Its read-and-replace holds service_view.lock; the history line is
// written after that lock is let go.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "page/page.h"
#include "service/login.h"

namespace tunnel {

inline constexpr std::int64_t kServiceCheckSeconds = 300;
inline constexpr std::int64_t kServiceMismatchSeconds = 300;
inline constexpr std::int64_t kServiceViewRewriteSeconds = 1800;

// For tests: QUORVELAN_SERVICE_CHECK_SECONDS (the supervisor's interval)
// and QUORVELAN_SERVICE_MISMATCH_SECONDS (how long a disagreement lasts
// before it is told) replace the defaults.
std::int64_t serviceCheckSeconds();
std::int64_t serviceMismatchSeconds();
// How long a stored observation is taken as the service's word now: the
// rewrite's age plus two of the supervisor's checks.
std::int64_t serviceViewCurrentSeconds();

enum class MismatchSide { none, nasUp, nasDown };
std::string_view mismatchToken(MismatchSide side);  // "", "nas-up", "nas-down"

struct ServiceViewState {
  std::string client;  // the sub-client observed; empty: none yet
  service::ConnectFlag flag = service::ConnectFlag::unknown;
  std::int64_t at = 0;  // when last written
  MismatchSide side = MismatchSide::none;
  std::int64_t since = 0;  // the first observation of this disagreement
  bool told = false;       // it has lasted, and its history line is written
  bool operator==(const ServiceViewState&) const = default;
};

struct ServiceObservation {
  std::int64_t now = 0;
  std::string client;
  service::ConnectFlag flag = service::ConnectFlag::unknown;
  bool nasUp = false;   // a node is up
  bool wanted = false;  // the tunnel should run (no stop by the owner)
};

struct ServiceViewRules {
  std::int64_t mismatchSeconds = kServiceMismatchSeconds;
  std::int64_t rewriteSeconds = kServiceViewRewriteSeconds;
};

// A history line of the service's view: "service-mismatch" (a disagreement
// has lasted `seconds`) or "service-agreed" (one that was told ended after
// `seconds`), with the side.
struct ServiceViewLine {
  std::string kind;
  MismatchSide side = MismatchSide::none;
  std::int64_t seconds = 0;
  std::string text() const;  // "<side> <seconds>"
  bool operator==(const ServiceViewLine&) const = default;
};

// One observation applied: the state after it, whether the file is due to
// be written, and the history lines it brings, in order.
struct ServiceViewStep {
  ServiceViewState state;
  bool write = false;
  std::vector<ServiceViewLine> lines;
};
ServiceViewStep observeService(const ServiceViewState& before, const ServiceObservation& o,
                               const ServiceViewRules& rules = {});

// Which way the flag and the NAS disagree now, if they do.
MismatchSide disagreement(service::ConnectFlag flag, bool nasUp, bool wanted);

// What the page shows at `now` of a stored state for the stored sub-client,
// given what the NAS sees now: nothing for another sub-client, an unknown
// flag, or a state older than currentSeconds; the sentence only for a
// disagreement that was told and that the NAS still bears out.
page::ServiceViewInfo serviceViewShown(const ServiceViewState& s, std::int64_t now, std::string_view client, bool nasUp,
                                       bool wanted, std::int64_t currentSeconds);

std::string serviceViewPath();
std::string serviceViewText(const ServiceViewState& s);
// A state from the file's text; a torn or unknown text reads as no state.
ServiceViewState parseServiceView(std::string_view text);
ServiceViewState readServiceView(const std::string& path = serviceViewPath());
[[nodiscard]] base::Status writeServiceView(const std::string& path, const ServiceViewState& s);

// The observation applied to the stored state under the lock, the file
// written when due, then its history and activity-log lines. The state
// after it.
ServiceViewState noteServiceObservation(const ServiceObservation& o);

// The tunnel's part of an account switch.
[[nodiscard]] base::Status forgetServiceView();

}  // namespace tunnel
