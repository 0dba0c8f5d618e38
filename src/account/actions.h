// The account actions (login, switch_account) and the account view that
// every page with a stored account shows.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page/contract.h"
#include "state/config.h"

namespace service {
struct SmartDnsServersResponse;
}

namespace account {

void actionLogin(const page::Form& form, const state::Config& cfg, page::PageData& page);
// The switch_account action with the owners of the account's files (the
// wiring's list): it stops the tunnel, then, under the tunnel lock, ends
// every client and runs every owner's clear, a failed one included.
void switchAccount(std::span<const page::AccountFilesFn> owners, page::PageData& page);
// Page contribution: Clients, AdHTML, SelectedClient, and, when the service
// was asked in this request, ServiceView.Asked.
void fillAccountView(page::PageData& page);
// Page contribution: the account view together with the network snapshot
// (Network), whose public-address vote runs while the account view's
// service call is under way; the fields are those the two give one after
// the other.
void fillAccountViewAndNetwork(page::PageData& page);

std::vector<page::ClientInfo> mergeClients(const service::SmartDnsServersResponse& resp);

}  // namespace account
