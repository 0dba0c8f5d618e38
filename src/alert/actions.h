// The page's part of the alerts: its actions (alert_add, alert_remove,
// alert_test, alert_events) and the contribution that fills the section
// "断线提醒". What the owner typed for a channel is checked by the store and
// never comes back into the page, nor into the activity log.
#pragma once

#include <span>
#include <string_view>

#include "page/contract.h"
#include "state/config.h"

namespace alert {

void actionAdd(const page::Form& form, const state::Config& cfg, page::PageData& page);
void actionRemove(const page::Form& form, const state::Config& cfg, page::PageData& page);
// Sends a test through a stored channel at once; the page's message is
// "已发送" or why not, masked.
void actionTest(const page::Form& form, const state::Config& cfg, page::PageData& page);
// The event switches (a box left unticked is off) and the minutes.
void actionEvents(const page::Form& form, const state::Config& cfg, page::PageData& page);

// Page contribution: page.Alerts from the stored settings.
void fillAlerts(page::PageData& page);

// The switches the page offers, in its order, with the owner's words.
struct EventSwitch {
  std::string_view name;
  std::string_view label;
  std::string_view labelTail = {};  // after the minutes, for the switch that has them
};
std::span<const EventSwitch> eventSwitches();

}  // namespace alert
