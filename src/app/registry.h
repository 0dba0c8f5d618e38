// The program's wiring: which action runs for which name, which subsystems
// contribute to every page, in their fixed order, which of them to the
// read-only status view, and which keep files for the account. The only
// place that names every subsystem; it hands these tables down to the
// request cycle and to the account switch.
#pragma once

#include <span>

#include "frame/request.h"
#include "page/contract.h"

namespace app {

frame::RequestTables requestTables();
// Every subsystem that keeps files for the account, in the order the switch
// clears them (the configuration first).
std::span<const page::AccountFilesFn> accountFileOwners();

}  // namespace app
