// A node's identity: the address the service lists, reduced to what tells
// two texts of one server apart (host in canonical form or resolved, and the
// port), so that a start keeps a running client of the same server whatever
// the service's spelling. Name lookups are bounded (2 s each, eight side by
// side, within the request's budget).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

using IdentityFn = std::function<std::string(std::string_view)>;
std::vector<std::string> reconcileServerEndpoints(const std::vector<std::string>& wanted,
                                                  const std::vector<std::string>& running,
                                                  const IdentityFn& identity);
std::string serverEndpointIdentity(std::string_view address);
// The identities of the wanted nodes (at most `most` distinct texts),
// looked up before the tunnel lock is taken, side by side; a text not among
// them is looked up when asked for.
IdentityFn identitiesLookedUpBefore(const std::vector<std::string>& nodes, std::size_t most);

// Test hook: replaces the system resolver behind serverEndpointIdentity: the
// function gets a host name and fills in its addresses as text (both
// families), or answers false when the name does not resolve. An empty
// function restores the system resolver (bounded by 2 seconds).
using ResolverFn = std::function<bool(std::string_view host, std::vector<std::string>& addresses)>;
void setResolverForTest(ResolverFn fn);

}  // namespace tunnel
