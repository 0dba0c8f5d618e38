// The service's names of the nodes of the last start that asked it
// (npc_node_names), kept so that whatever reads only local files (the
// status view) shows a node's name beside its address.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tunnel {

// A node's address and its name, for the nodes that have one.
using NodeNames = std::vector<std::pair<std::string, std::string>>;

// Replaces the record with the named ones of these nodes (names in the
// nodes' order, service::nodeNames); removes it when none has a name.
// At most as many nodes as a start launches; an address or name that could
// not be read back as it is (a control character, past its bound) is left
// out. REQUIRES: the tunnel lock is held, so that no account switch clears
// the files in between.
void recordNodeNames(const std::vector<std::string>& nodes, const std::vector<std::string>& names);
// The record as it stands; empty when there is none or it is unreadable.
NodeNames recordedNodeNames();
// The name of the node, matched as its pid file is (process.h's token), or
// empty.
std::string nodeNameOf(const NodeNames& names, std::string_view node);
// Removes the record; a missing one is no error.
[[nodiscard]] base::Status forgetNodeNames();

}  // namespace tunnel
