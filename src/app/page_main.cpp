// The entry point: resolve the paths, choose the run mode from the command
// line, and serve one CGI request, print the version or run the migration.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "runtime/core_dumps.h"
#include "frame/cgi.h"
#include "runtime/identity.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "app/registry.h"
#include "frame/request.h"
#include "state/config.h"

namespace {

enum class Mode { cgi, version, migrate };

// Only a single argument selects a command-line mode; anything else is a
// CGI request (web servers may pass the query as arguments).
Mode modeFor(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view arg = argv[1];
    if (arg == "--version") return Mode::version;
    if (arg == "--migrate") return Mode::migrate;
  }
  return Mode::cgi;
}

void printErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Where the process is, for the last-resort handler in main.
enum class Stage { commandLine, cgi, answered };

// Unusable paths: whatever was asked, the answer is the path error. There
// is no log to report an adapter failure to.
void serveUnavailable(const base::Error& err, Stage& stage) {
  base::Result<frame::CgiRequest> req = frame::readRequest(frame::ReadBody::no);
  if (!req) return;
  page::Response resp = frame::errorResponse(503, err.text());
  stage = Stage::answered;
  (void)frame::writeResponse(resp);
}

void serveCgi(Stage& stage) {
  runtime::initAPIBases();
  base::Result<frame::CgiRequest> req = frame::readRequest();
  if (!req) {
    runtime::writeLog("cgi serve failed: " + req.error().text());
    return;
  }
  page::Response resp;
  frame::serveRequest(resp, *req, app::requestTables());
  stage = Stage::answered;
  if (base::Status st = frame::writeResponse(resp); !st) runtime::writeLog("cgi serve failed: " + st.error().text());
}

int run(int argc, char** argv, Stage& stage) {
  // The page's stylesheet and scripts are the same bytes for everyone the
  // page may load them for: no path, user or file is needed to answer them.
  if (modeFor(argc, argv) == Mode::cgi && frame::serveAssetAtOnce()) {
    stage = Stage::answered;
    return 0;
  }
  if (base::Status st = runtime::initPaths(); !st) {
    if (argc > 1) {
      printErr(st.error().text() + "\n");
      return 1;
    }
    serveUnavailable(st.error(), stage);
    return 0;
  }
  const Mode mode = modeFor(argc, argv);
  // The version touches no file: a package build run by root reads it from a
  // release program whose user need not exist on the build machine.
  if (mode == Mode::version) {
    std::fputs(settings::kVersion, stdout);
    std::fputs("\n", stdout);
    return 0;
  }
  // Before the first file is touched: files and clients must be the
  // application user's, whoever started us.
  if (base::Status st = runtime::becomeAppUser(QUORVELAN_APP_USER); !st) {
    if (argc > 1) {
      printErr(st.error().text() + "\n");
      return 1;
    }
    serveUnavailable(st.error(), stage);
    return 0;
  }
  switch (mode) {
    case Mode::migrate:
      if (base::Status st = state::migrateLegacyConfig(); !st) {
        printErr("旧配置迁移失败: " + st.error().text() + "\n");
        return 1;
      }
      return 0;
    case Mode::version:
      return 0;
    case Mode::cgi:
      stage = Stage::cgi;
      serveCgi(stage);
      return 0;
  }
  return 0;
}

// Something threw (memory exhausted, most likely). A CGI request still gets
// an answer, so that the web server does not wait for one in vain; the
// answer is built from constants, with no page data behind it.
int lastResort(std::string_view what, Stage stage) {
  try {
    if (stage == Stage::commandLine) {
      printErr(std::string(what) + "\n");
      return 1;
    }
    if (stage == Stage::cgi && std::getenv("REQUEST_METHOD") != nullptr) {
      (void)frame::writeResponse(frame::errorResponse(500, "服务器内部错误"));
    }
    runtime::writeLog("cgi serve failed: " + std::string(what));
  } catch (...) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::forbidCoreDumps();
  Stage stage = argc > 1 ? Stage::commandLine : Stage::cgi;
  try {
    return run(argc, argv, stage);
  } catch (const std::exception& e) {
    return lastResort(e.what(), stage);
  } catch (...) {
    return lastResort("unknown exception", stage);
  }
}
