// The JSON reader and writer, and the two record readers built on them: the
// configuration file and the service's login answer.
//
// Properties:
//  - whatever parse() accepts, writeSortedIndented() writes as JSON that
//    parses back to the same value (objects compared after the writer's
//    key sort, where a later duplicate wins; numbers by value);
//  - quote() of any bytes parses back to those bytes when they are valid
//    UTF-8, and never lets "<", ">" or "&" through raw;
//  - a configuration read from any text writes (serializeConfig) as a file
//    that reads back to the same record;
//  - the streaming record reader (readDocument) and the tree (parse, then
//    readRecord) give the same record and the same error for any text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/login.h"
#include "base/json.h"
#include "base/text.h"
#include "fuzz_util.h"
#include "state/config.h"

namespace {

using base::json::Value;

bool sameValue(const Value& a, const Value& b);

// Members as the sorted writer sees them: one per key, the later winning.
std::map<std::string_view, const Value*> byKey(const Value& v) {
  std::map<std::string_view, const Value*> m;
  for (const auto& [k, member] : v.members) m[k] = &member;
  return m;
}

bool sameValue(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) return a.d == b.d;
  if (a.type != b.type) return false;
  switch (a.type) {
    case Value::Type::null: return true;
    case Value::Type::boolean: return a.b == b.b;
    case Value::Type::string: return a.s == b.s;
    case Value::Type::array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!sameValue(a.items[i], b.items[i])) return false;
      }
      return true;
    case Value::Type::object: {
      auto ma = byKey(a), mb = byKey(b);
      if (ma.size() != mb.size()) return false;
      for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !sameValue(*ia->second, *ib->second)) return false;
      }
      return true;
    }
    default: return false;  // numbers handled above
  }
}

bool validUTF8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    if (base::decodeRune(s, pos) == 0xFFFD && s.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

void checkWriterRoundTrip(std::string_view text) {
  base::Result<Value> doc = base::json::parse(text);
  if (!doc) return;
  const std::string written = base::json::writeSortedIndented(*doc);
  base::Result<Value> again = base::json::parse(written);
  FUZZ_CHECK(again.has_value(), "written JSON does not parse: %s", fuzz::show(written).c_str());
  FUZZ_CHECK(sameValue(*doc, *again), "written JSON reads back differently: %s", fuzz::show(written).c_str());
}

void checkQuote(std::string_view bytes) {
  const std::string quoted = base::json::quote(bytes);
  FUZZ_CHECK(quoted.find_first_of("<>&") == std::string::npos, "raw markup character in %s",
             fuzz::show(quoted).c_str());
  base::Result<Value> back = base::json::parse(quoted);
  FUZZ_CHECK(back && back->type == Value::Type::string, "quoted text does not parse: %s",
             fuzz::show(quoted).c_str());
  if (validUTF8(bytes)) {
    FUZZ_CHECK(back->s == bytes, "quoted text reads back as %s", fuzz::show(back->s).c_str());
  }
}

void checkConfigRoundTrip(std::string_view text) {
  state::Config cfg;
  (void)state::decodeConfig(text, cfg);  // a failed read still applies what it could
  const std::string saved = state::serializeConfig(cfg);
  state::Config reread;
  base::Status st = state::decodeConfig(saved, reread);
  FUZZ_CHECK(st.has_value(), "saved configuration does not read: %s", st.error().text().c_str());
  FUZZ_CHECK(reread == cfg, "saved configuration reads back differently: %s", fuzz::show(saved).c_str());
}

// A record of every kind of field the answers use: scalars with an exact and
// a case-folded key, any value, and lists of records that nest.
struct Leaf {
  std::string Addr;
  std::int64_t Port = 0;
  Value Any;
};
constexpr base::json::Field<Leaf> kLeafFields[] = {
    {"addr", [](const Value& v, Leaf& r) { return base::json::get(v, r.Addr); }},
    {"Port", [](const Value& v, Leaf& r) { return base::json::get(v, r.Port); }},
    {"any", [](const Value& v, Leaf& r) { return base::json::get(v, r.Any); }},
};
struct Branch {
  bool On = false;
  std::vector<Leaf> Leaves;
};
using Leaves = base::json::RecordList<Branch, Leaf, &Branch::Leaves, kLeafFields>;
constexpr base::json::Field<Branch> kBranchFields[] = {
    {"on", [](const Value& v, Branch& r) { return base::json::get(v, r.On); }},
    {"leaves", Leaves::apply, Leaves::list},
};
struct Root {
  std::int64_t Status = 0;
  std::string Msg;
  std::vector<Branch> Branches;
  std::vector<Leaf> Leaves;
};
using RootBranches = base::json::RecordList<Root, Branch, &Root::Branches, kBranchFields>;
using RootLeaves = base::json::RecordList<Root, Leaf, &Root::Leaves, kLeafFields>;
constexpr base::json::Field<Root> kRootFields[] = {
    {"status", [](const Value& v, Root& r) { return base::json::get(v, r.Status); }},
    {"msg", [](const Value& v, Root& r) { return base::json::get(v, r.Msg); }},
    {"branches", RootBranches::apply, RootBranches::list},
    {"leaves", RootLeaves::apply, RootLeaves::list},
};

bool sameLeaves(const std::vector<Leaf>& a, const std::vector<Leaf>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Addr != b[i].Addr || a[i].Port != b[i].Port || !sameValue(a[i].Any, b[i].Any)) return false;
  }
  return true;
}

bool sameRoot(const Root& a, const Root& b) {
  if (a.Status != b.Status || a.Msg != b.Msg || !sameLeaves(a.Leaves, b.Leaves)) return false;
  if (a.Branches.size() != b.Branches.size()) return false;
  for (std::size_t i = 0; i < a.Branches.size(); ++i) {
    if (a.Branches[i].On != b.Branches[i].On || !sameLeaves(a.Branches[i].Leaves, b.Branches[i].Leaves)) return false;
  }
  return true;
}

void checkStreamingMatchesTree(std::string_view text) {
  Root streamed;
  base::Status st = base::json::readDocument(text, kRootFields, streamed);
  Root tree;
  base::Status want;
  if (base::Result<Value> doc = base::json::parse(text)) {
    want = base::json::readRecord(*doc, kRootFields, tree);
  } else {
    want = std::unexpected(doc.error());
  }
  FUZZ_CHECK(st.has_value() == want.has_value(), "streaming %s where the tree %s",
             st ? "succeeds" : "fails", want ? "succeeds" : "fails");
  if (!st) {
    FUZZ_CHECK(st.error().text() == want.error().text(), "streaming error %s, tree error %s",
               fuzz::show(st.error().text()).c_str(), fuzz::show(want.error().text()).c_str());
  }
  FUZZ_CHECK(sameRoot(streamed, tree), "streaming fills a different record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkWriterRoundTrip(text);
  checkQuote(text);
  checkConfigRoundTrip(text);
  checkStreamingMatchesTree(text);
  (void)service::parseSmartDnsServersResponse(text);
  return 0;
}
