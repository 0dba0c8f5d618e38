// The activity log's account of refused requests, bounded: a foreign page
// can make a browser send thousands of refused requests a minute, and a
// line for each would push everything else out of the log.
//
// The first refusal from one source in a minute is logged as it stands;
// the others of that minute are only counted (in the data directory's
// "refusals"), and the count is logged as one line once the minute is over.
// At most kSourcesPerMinute sources are told apart in a minute; the rest
// share one count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace frame {

inline constexpr std::size_t kSourcesPerMinute = 32;

// `source` names where the refusal came from (kind and origin); `line` is
// what the log says of the first one. `now` in Unix seconds.
void logRefusal(std::string_view source, std::string_view line, std::int64_t now);
// Logs the counts of minutes that are over. A stat when there are none.
void flushRefusals(std::int64_t now);

}  // namespace frame
