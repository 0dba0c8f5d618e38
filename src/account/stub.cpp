// Placeholder until the account actions land.
#include "account/actions.h"
#include "account/login.h"
namespace account {
void actionLogin(const frame::Form&, const state::Config&, frame::PageData&) {}
void actionSwitchAccount(const frame::Form&, const state::Config&, frame::PageData&) {}
void fillAccountView(frame::PageData&) {}
std::vector<frame::ClientInfo> mergeClients(const SmartDnsServersResponse&) { return {}; }
}  // namespace account
