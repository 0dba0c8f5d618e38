#include "tunnel/stop_mark.h"

#include <sys/stat.h>

#include <string>

#include "base/file.h"
#include "base/text.h"
#include "runtime/paths.h"

namespace tunnel {
namespace {

std::string markPath() { return base::joinPath({frame::paths().varDir, "auto_start_disabled"}); }

}  // namespace

bool stopMarked() {
  struct stat st{};
  return !frame::paths().varDir.empty() && ::lstat(markPath().c_str(), &st) == 0;
}

base::Status setStopMark() {
  TRY(base::makeDirs(frame::paths().varDir, 0750));
  return base::writeFile(markPath(), base::localTimeText(base::nowUnix()) + "\n", 0640);
}

void clearStopMark() { (void)base::removeFile(markPath()); }

}  // namespace tunnel
