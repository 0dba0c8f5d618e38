#include "frame/request.h"

#include "base/text.h"
#include "build_settings.h"
#include "frame/cgi.h"
#include "state/config.h"

namespace frame {
namespace {

ActionFn findAction(std::span<const ActionEntry> actions, std::string_view name) {
  for (const ActionEntry& entry : actions) {
    if (entry.name == name) return entry.run;
  }
  return nullptr;
}

}  // namespace

void serveRequest(Response& resp, const CgiRequest& req, std::span<const ActionEntry> actions,
                  std::span<const ContributionFn> contributions) {
  resp.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};

  base::Result<Form> form = parseForm(req);
  if (!form) {
    resp.status = 400;
    resp.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                    {"Cache-Control", "no-store"},
                    {"X-Content-Type-Options", "nosniff"}};
    resp.body = "请求参数错误\n";
    return;
  }

  const state::Config cfg = state::loadConfig();
  const std::string_view action = base::trim(form->get("action"));

  PageData page;
  page.Title = "Quorvelan";
  page.Version = settings::kVersion;
  page.Config = cfg;
  if (ActionFn run = findAction(actions, action)) run(*form, cfg, page);

  // The action may have saved, cleared or switched the account: the page
  // shows what is stored now, not what the action left in page.Config.
  page.Config = state::loadConfig();
  for (ContributionFn contribute : contributions) contribute(page);

  resp.status = 200;
  resp.body.clear();
  renderPage(resp.body, page);
}

void handleRequest(Response& resp, const CgiRequest& req) {
  serveRequest(resp, req, actionTable(), pageContributions());
}

}  // namespace frame
