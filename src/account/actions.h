// The account actions (login, switch_account) and the account view that
// every page with a stored account shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/form.h"
#include "frame/page.h"
#include "state/config.h"

namespace account {

struct SmartDnsServersResponse;

void actionLogin(const frame::Form& form, const state::Config& cfg, frame::PageData& page);
void actionSwitchAccount(const frame::Form& form, const state::Config& cfg, frame::PageData& page);
// Page contribution: Clients, AdHTML, SelectedClient.
void fillAccountView(frame::PageData& page);
// Page contribution: the account view together with the network snapshot
// (Network), whose public-address vote runs while the account view's
// service call is under way; the fields are those the two give one after
// the other.
void fillAccountViewAndNetwork(frame::PageData& page);

std::vector<frame::ClientInfo> mergeClients(const SmartDnsServersResponse& resp);

}  // namespace account
