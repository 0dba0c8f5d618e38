// The page's view model and the records it shows: data only. Subsystems
// fill it (their page contributions, page/contract.h); the frame renders it
// (frame/render.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "state/config.h"

namespace page {

struct ClientInfo {
  std::int64_t ID = 0;
  std::int64_t IDLower = 0;
  std::string Remark;
  std::string RemarkLower;
  std::string ExpireTime;
  std::string ExpireTimeLower;
  std::string HostHost;
  std::string HostHostLower;
  std::string HTTPS;
  std::string HTTPSLower;
  base::json::Value IsConnect;
  base::json::Value IsConnectLower;

  std::int64_t ClientID() const;
  std::string DisplayName() const;
  std::string DisplayExpireTime() const;
  std::string DisplayHostHost() const;
  std::string DisplayHTTPS() const;
};

struct NetworkInfo {
  std::vector<std::string> PrivateIPs;
  std::vector<std::string> IPv6Addresses;
  std::string PublicIP;
  bool P2PSupported = false;
  std::int64_t P2PPort = 0;
  std::string NATType;
};

struct DiagnosticResult {
  std::string Name;
  bool OK = false;
  std::string Message;
  std::string Latency;
  // A plain-words next step under a failed line, chosen by the kind of
  // failure; empty when there is none to give.
  std::string Hint;
};

// One recorded tunnel node and the live state of its client's link:
// Link is "up", "connecting" or "down".
struct NodeLinkInfo {
  std::string Node;
  std::string Link;
  // The client's last error or warning line, shown under a row that is not
  // up; empty when it said none.
  std::string Reason;
  // The service's name of the node, shown beside its address; empty when
  // it gave none.
  std::string Name = {};
  // While up: the round trip of its session as the kernel measured it,
  // whole milliseconds; -1 when not up or unknown.
  std::int64_t RttMs = -1;
  // A client of ours runs for it now, whatever its link: what makes the
  // tunnel "已连接" (the status needs no second look at the processes).
  bool Running = false;
};

// One stretch of a node's recorded link. State is "up", "connecting",
// "down" (no client while the tunnel should run), "stopped" (by the owner)
// or "unknown" (nothing was sampled). Unix seconds, Start < End. A stretch
// in which the node changed too often to record each change is summed up:
// Changes > 0, State its worst state, and its own figures.
struct HistorySpanInfo {
  std::int64_t Start = 0;
  std::int64_t End = 0;
  std::string State;
  int Changes = 0;
  int Drops = 0;
  std::int64_t Up = 0;
  std::int64_t Longest = 0;
};

// One node's recorded link over the window, and what it adds up to. Meant
// counts the recorded seconds the tunnel was meant to run (up, connecting,
// down); Drops the falls from up to connecting or down; LongestOutage the
// longest unbroken recorded run of connecting or down, in seconds.
struct NodeHistoryInfo {
  std::string Node;
  std::vector<HistorySpanInfo> Spans;  // in time order, covering [From, To)
  std::int64_t UpSeconds = 0;
  std::int64_t MeantSeconds = 0;
  std::int64_t Drops = 0;
  std::int64_t LongestOutage = 0;
  // The window's five-minute round trips of its session: how many, their
  // median and the worst, whole milliseconds; -1 without any.
  std::int64_t RttSamples = 0;
  std::int64_t RttMedianMs = -1;
  std::int64_t RttWorstMs = -1;
};

// One event of the window for the page's list. Kind: "drop" (a node fell
// from up), "recover" (back up after a drop; Seconds the outage), "connected"
// (up with nothing known before), "reason" (not up, and the client now says
// why), "flapping" (a stretch the sampler summed up: Seconds long, Changes,
// Drops, Longest),
// "reconnect" (an attempt still under way), "reconnected", "reconnect-failed"
// (Detail: why it failed), "reconnect-cut" (a stop or the supervisor's end
// came first), "gave-up" (the supervisor stopped retrying),
// "login-refused", "stop", "start", "alert" (Detail: what was sent),
// "service-mismatch" (the service's flag and the NAS disagreed for Seconds;
// Detail: "nas-up" or "nas-down"), "service-agreed" (such a disagreement
// ended after Seconds).
// Reason: why the node is not up, or what moved the supervisor to reconnect,
// in Chinese; empty when unknown.
struct HistoryEventInfo {
  std::int64_t At = 0;
  std::string Kind;
  std::string Node;
  std::string Reason;
  std::string Detail;
  std::int64_t Seconds = 0;
  std::int64_t Changes = 0;
  std::int64_t Drops = 0;
  std::int64_t Longest = 0;
};

// The link history of the last day. Shown is false when the page shows no
// history at all (no sub-client stored).
struct LinkHistoryInfo {
  bool Shown = false;
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::vector<NodeHistoryInfo> Nodes;
  std::int64_t Reconnects = 0;     // attempts by the supervisor in the window
  std::int64_t LastReconnect = 0;  // Unix seconds of the latest, 0 when none
  std::int64_t HiddenNodes = 0;    // nodes of the window beyond those shown
  // The attempts of Reconnects by their outcome; those still under way, or
  // cut short by a stop, are in neither.
  std::int64_t ReconnectsOk = 0;
  std::int64_t ReconnectsFailed = 0;
  std::vector<HistoryEventInfo> Events;  // newest first, kMaxHistoryEvents at most
  std::int64_t HiddenEvents = 0;         // older events of the window beyond those
};

// The tunnel as the owner should read it. State is "up" (a node is up),
// "trouble" (clients run, no node is up), "stopped" (the owner's stop) or
// "off" (nothing runs, not by the owner's stop).
struct PresenceInfo {
  std::string State;
  std::string Badge;     // the badge's word
  std::string Note;      // a line beside the badge, or empty
  // The duration box: its label, and either a start to count up from
  // (UpSince, Unix seconds, while State is "up") or a fixed text.
  std::string DurationLabel;
  std::int64_t UpSince = 0;
  std::string DurationText;
  // Beside the public addresses when they cannot work now; empty when up.
  std::string AddressNote;
};

// The alert settings as the page shows them: never a secret, only whether
// one is set. Shown is false when the page has no such section (a page
// assembled without its contribution).
struct AlertChannelInfo {
  std::string Id;
  std::string Label;    // the kind in the owner's words
  std::string Address;  // scheme, host and the last four characters
  bool HasDeviceKey = false;
  bool HasSecret = false;
};
struct AlertEventInfo {
  std::string Name;   // the switch's key
  std::string Label;  // for `down`, the words around the minutes: Label N LabelTail
  std::string LabelTail = {};
  bool On = true;
  bool Minutes = false;  // the switch that carries the minutes field
};
struct AlertsInfo {
  bool Shown = false;
  std::vector<AlertChannelInfo> Channels;
  std::vector<AlertEventInfo> Events;
  int DownMinutes = 0;
  bool Full = false;  // no room for another channel
  // The kind the add form preselects: after a refused add the one that
  // was posted (what was typed for it never comes back).
  std::string AddKind = {};
};

// What the service says of the selected sub-client's connection (its
// IsConnect flag), beside what the NAS sees. Asked is the input: the flag
// the account view's call read in this request ("connected",
// "not-connected" or "unknown"), empty when it did not ask. The rest is
// what the page shows: Text beside the badge ("服务端：已连接"), Mismatch
// the plain sentence under it while the two have disagreed for a while,
// Side which way ("nas-up": the NAS has a node up, the service says not
// connected; "nas-down": the reverse); all empty when there is nothing to
// show.
struct ServiceViewInfo {
  std::string Asked;
  std::string Flag;
  std::string Text;
  std::string Mismatch;
  std::string Side;
};

struct PageData {
  std::string Title;
  state::Config Config;
  std::vector<ClientInfo> Clients;
  ClientInfo SelectedClient;
  // Whether a tunnel client runs; Status is its text for the badge.
  bool Connected = false;
  std::string Status;
  std::string ReconnectNote;  // shown beside Status while the supervisor's login is refused
  std::string Message;
  std::string MessageType;
  bool LoginTransition = false;
  NetworkInfo Network;
  std::int64_t ConnectStartUnix = 0;
  std::string ConnectDuration;
  std::string DisconnectTime;
  std::string ReportTime;
  std::vector<DiagnosticResult> Diagnostics;
  // The self-check's verdict above its lines, and the whole run as plain
  // text for the owner to copy, secrets masked; empty without a run.
  std::string DiagnosticVerdict;
  std::string DiagnosticText;
  std::string Version;
  std::string AdHTML;  // trusted markup
  // Beside SelectedClient's expiry: "已过期", "今天到期", "N 天后到期" or
  // empty; the level is "expired" or "soon".
  std::string ExpireWarning;
  std::string ExpireWarningLevel;
  std::vector<NodeLinkInfo> NodeLinks;  // empty when no tunnel is recorded
  // How many of NodeLinks are up while Connected: "all", "some"
  // or "none" (empty when there are no rows to go by), and the short line
  // the badge shows beside it for "some" and "none".
  std::string LinkTone;
  std::string LinkToneNote;
  // What a refused login posted, so the dialog shows it again: the user
  // name and the choices, never the password.
  struct PostedLogin {
    bool kept = false;
    std::string Username;
    bool RememberPassword = false;
    bool AutoStart = false;
  } RefusedLogin;
  LinkHistoryInfo History;
  // What the badge and the duration box say, by the nodes rather than by
  // the processes (Status and Connected keep saying whether a client runs).
  PresenceInfo Presence;
  // The account's list could not be read because no password is stored:
  // why the expiry and the addresses are missing.
  bool NoStoredPassword = false;
  AlertsInfo Alerts;
  ServiceViewInfo ServiceView;
};

}  // namespace page
