// The activity log: one line per call appended to paths().logFile, the
// local time in brackets, a blank and the message with secrets masked.
// Never reports a failure: a line that cannot be written is lost. Control
// characters in the message (U+0000-U+001F, U+007F) are written escaped
// (\n, \r, \t, \x00 ...), so an entry is always exactly one line. At 1 MiB
// the log is rotated to npc.log.1; one old file is kept.
#pragma once

#include <string>
#include <string_view>

namespace runtime {

void writeLog(std::string_view message);

// A line that tells the owner what happened, in the page's language: what
// was done or decided and, after a full-width colon, its cause or technical
// detail where there is one ("自动重连失败：<cause>"). Written and masked
// as writeLog writes any line.
void writeActivity(std::string_view what, std::string_view detail = {});

// Masks the value after vkey, verify_key, verifykey and password keys
// ("password=abc" -> "password=***").
std::string redactLogLine(std::string_view line);

}  // namespace runtime
