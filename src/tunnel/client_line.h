// One line of a tunnel client's own output, read for what it says about the
// client's session. The real client colours its level marker with terminal
// escapes, names its source line ("[client.go:63]") and puts a fixed
// lead-in before the cause ("The connection server failed and will be
// reconnected in five seconds, error …"); its multiplexer writes plain lines
// without a level ("mux: ping time out, …"). Everything that reads or shows a
// client line goes through readClientLine (or, to show it whole,
// cleanClientLine) first, so that a level rule, a cause or a reason works on
// what the client meant, not on how it printed it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

// What a line says about the session, if anything.
enum class LineEvent {
  none,       // a line that changes nothing (a version banner's details, a flood)
  started,    // a new client process began (its version banner)
  connected,  // "Successful connection with server …"
  failed,     // an attempt failed or the session ended
};

// Why, when a line tells of a failure.
enum class Cause {
  none,
  connectionRefused,  // the node's port refused (no server there)
  timedOut,           // no answer in time (i/o timeout, ping time out, SYN time-out)
  nameNotFound,       // the node's name does not resolve
  keyRefused,         // the server refused the connection key
  versionMismatch,    // client and server speak different versions
  closedByServer,     // the server ended the session
  unreachable,        // no route, network unreachable
  other,
};

struct ClientLine {
  std::string time;   // "2024-03-05 07:08:09" when the line starts with a time, else empty
  char level = 0;     // 'I', 'W', 'E' (also for [INFO], [WARN], [ERROR] ...), or 0 when it has none
  // Without time, escapes, level marker, call-site and the client's fixed
  // words around the cause (its lead-in, and a trailer such as ", end this
  // service"), so that the cause comes first.
  std::string text;
  LineEvent event = LineEvent::none;
  // Read from the wording of any line but a start or a connect, so that a
  // warning that names its cause can say it too; other only for a failed
  // line whose wording names none.
  Cause cause = Cause::none;
};

// Never fails; a line it cannot place is an event-less line with its text
// cleaned of escape sequences. A line end (LF, CR LF) is ignored.
ClientLine readClientLine(std::string_view raw);

// Terminal escape sequences removed: CSI (ESC [ … final byte, SGR included),
// OSC (ESC ] … BEL or ST) and the other string sequences (DCS, SOS, PM,
// APC), the character-set selections (ESC ( B ...), and two-byte ESC
// sequences. One left unfinished at the line's end is removed to the end.
std::string stripEscapes(std::string_view raw);

// One short Chinese sentence for the cause ("连接密钥被拒绝" ...); empty for
// none and other.
std::string_view causeSentence(Cause cause);

// The latest line of these (oldest first) whose event is not none; nullptr
// when there is none.
const ClientLine* latestEvent(const std::vector<ClientLine>& lines);

// A line's leading time ("[2024-03-05 07:08:09]", "2024/03/05 07:08:09.123",
// "2024-03-05T07:08:09"), written as a time text, and the rest; no time
// leaves the line whole.
struct TimedLine {
  std::string time;
  std::string text;
};
TimedLine splitTime(std::string_view line);

// The line as the owner reads it whole: its time apart, escape sequences
// removed and the call-site dropped, the level marker and every word of
// the client's kept ("[E] The connection server failed … error dial tcp …").
TimedLine cleanClientLine(std::string_view raw);

}  // namespace tunnel
