#include "tunnel/node_names.h"

#include <algorithm>

#include "base/file.h"
#include "base/text.h"
#include "runtime/paths.h"
#include "service/login.h"
#include "tunnel/process.h"

namespace tunnel {
namespace {

// As many as one start launches, each address no longer than a host name
// and a port, each name at most kMaxNodeNameRunes characters of up to four
// bytes: the file stays below 32 KiB.
constexpr std::size_t kMaxNamedNodes = 64;
constexpr std::size_t kMaxAddressBytes = 255 + 6;
constexpr std::size_t kMaxRecordBytes = 32 * 1024;

std::string recordPath() { return base::joinPath({runtime::paths().varDir, "npc_node_names"}); }

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// An address that the line keeps whole: a tab or a line feed would split it.
bool recordable(std::string_view address) {
  return !address.empty() && address.size() <= kMaxAddressBytes && !hasControl(address);
}

}  // namespace

void recordNodeNames(const std::vector<std::string>& nodes, const std::vector<std::string>& names) {
  std::string text;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < nodes.size() && i < names.size() && kept < kMaxNamedNodes; ++i) {
    const std::string_view address = base::trim(nodes[i]);
    const std::string name = service::nodeName(names[i]);
    if (name.empty() || !recordable(address)) continue;
    text.append(address).append("\t").append(name).append("\n");
    ++kept;
  }
  if (text.empty()) {
    (void)forgetNodeNames();
    return;
  }
  (void)base::writeFile(recordPath(), text, 0640);
}

NodeNames recordedNodeNames() {
  NodeNames names;
  base::Result<std::string> text = base::readFileLimited(recordPath(), kMaxRecordBytes);
  if (!text) return names;
  std::string_view rest = *text;
  while (!rest.empty() && names.size() < kMaxNamedNodes) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view address = base::trim(line.substr(0, tab));
    // Read as the service's answer is: a name it would not show is none.
    std::string name = service::nodeName(line.substr(tab + 1));
    if (name.empty() || !recordable(address)) continue;
    names.emplace_back(address, std::move(name));
  }
  return names;
}

std::string nodeNameOf(const NodeNames& names, std::string_view node) {
  const std::string token = safeServerName(base::trim(node));
  for (const auto& [address, name] : names) {
    if (safeServerName(address) == token) return name;
  }
  return {};
}

base::Status forgetNodeNames() { return base::removeFile(recordPath()); }

}  // namespace tunnel
