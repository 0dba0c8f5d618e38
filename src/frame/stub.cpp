// Placeholder until the frame subsystem lands.
#include "frame/cgi.h"
#include "frame/log.h"
#include "frame/page.h"
#include "frame/paths.h"
#include "frame/request.h"
namespace frame {
namespace { Paths g_paths; std::vector<std::string> g_bases; }
base::Status initPaths() { return {}; }
const Paths& paths() { return g_paths; }
void initAPIBases() {}
const std::vector<std::string>& apiBases() { return g_bases; }
std::string_view siteHost() { return "localhost"; }
// Changes the one object that paths() refers to, so references obtained earlier see the new values
// too.
void setPathsForTest(Paths p) { g_paths = std::move(p); }
void setAPIBasesForTest(std::vector<std::string> b) { g_bases = std::move(b); }
void writeLog(std::string_view) {}
std::string redactLogLine(std::string_view l) { return std::string(l); }
base::Result<CgiRequest> readRequest() { return base::fail("not built"); }
base::Result<CgiRequest> readRequestFrom(const char* (*)(const char*), int) { return base::fail("not built"); }
// Gives an empty form whatever the request holds, so no action name comes out of it.
base::Result<Form> parseForm(const CgiRequest&) { return Form{}; }
base::Status parseURLEncoded(std::string_view, Form&) { return {}; }
std::string formatResponse(const Response&) { return {}; }
// Adds the newline itself, so text should come without one; headers stay empty.
Response errorResponse(int status, std::string_view text) { Response r; r.status = status; r.body = std::string(text) + "\n"; return r; }
base::Status writeResponse(const Response&) { return {}; }
// Leaves the response as the caller passed it: a fresh one keeps status 200 and an empty body.
void handleRequest(Response&, const CgiRequest&) {}
}  // namespace frame
