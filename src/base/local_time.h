// Local wall-clock times of the NAS as the tunnel service writes them
// ("YYYY-MM-DD HH:MM:SS", or "YYYY-MM-DD" for the end of that day), read
// with the machine's time zone. Pure apart from the time zone.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The moment of a local "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD" (23:59:59 of
// that day), surrounding blanks ignored; nullopt for any other text or an
// impossible date (February 30th, 24:00:00).
std::optional<std::time_t> parseLocalTime(std::string_view text);

// Both moments fall on the same local calendar day.
bool sameLocalDay(std::time_t a, std::time_t b);

// The local day of a moment as "2026-03-10", and its hour (0-23); empty and
// -1 when the moment cannot be placed.
std::string localDay(std::time_t t);
int localHour(std::time_t t);

}  // namespace base
