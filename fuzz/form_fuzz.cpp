// The CGI form parser: query strings, URL-encoded and multipart bodies, and
// the media-type reader under them.
//
// The input's last byte picks a shape (FuzzedDataProvider takes numbers
// from the end); the rest fills it.
// Properties:
//  - URL-encoded text that parses, written again with every byte
//    percent-encoded, parses to the same pairs;
//  - a merged form holds the body's pairs first, then the query's;
//  - a multipart body written from a list of fields (any bytes in the
//    values) reads back as exactly those fields, in order;
//  - whatever multipart body parses, no value exceeds the part limit and no
//    more fields than the part limit come out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "frame/cgi.h"
#include "fuzz_util.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += percentEncoded(k) + "=" + percentEncoded(v);
  }
  return out;
}

std::string showPairs(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) out += fuzz::show(k, 40) + "=" + fuzz::show(v, 40) + " ";
  return out;
}

void checkURLEncoded(std::string_view text) {
  page::Form form;
  if (!frame::parseURLEncoded(text, form)) return;
  const Pairs& pairs = form.values();
  page::Form again;
  base::Status st = frame::parseURLEncoded(encode(pairs), again);
  FUZZ_CHECK(st.has_value(), "re-encoded pairs do not parse: %s", st.error().text().c_str());
  FUZZ_CHECK(again.values() == pairs, "re-encoded %s read back as %s", showPairs(pairs).c_str(),
             showPairs(again.values()).c_str());
}

void checkMerged(const std::string& body, const std::string& query) {
  frame::CgiRequest req;
  req.method = "POST";
  req.contentType = "application/x-www-form-urlencoded";
  req.body = body;
  req.query = query;
  base::Result<page::Form> form = frame::parseForm(req);
  page::Form b, q;
  const bool bodyOK = frame::parseURLEncoded(body, b).has_value();
  const bool queryOK = frame::parseURLEncoded(query, q).has_value();
  FUZZ_CHECK(form.has_value() == (bodyOK && queryOK), "parseForm ok=%d, body ok=%d, query ok=%d",
             form.has_value(), bodyOK, queryOK);
  if (!form) return;
  Pairs want = b.values();
  want.insert(want.end(), q.values().begin(), q.values().end());
  FUZZ_CHECK(form->values() == want, "merged form %s", showPairs(form->values()).c_str());
}

void checkRawMultipart(FuzzedDataProvider& in) {
  frame::CgiRequest req;
  req.method = in.ConsumeBool() ? "POST" : "PATCH";
  req.contentType = "multipart/form-data; boundary=" + in.ConsumeRandomLengthString(80);
  req.query = in.ConsumeRandomLengthString(40);
  req.body = in.ConsumeRemainingBytesAsString();
  base::Result<page::Form> form = frame::parseForm(req);
  if (!form) return;
  page::Form q;
  (void)frame::parseURLEncoded(req.query, q);
  FUZZ_CHECK(form->values().size() <= static_cast<std::size_t>(frame::kMaxMultipartParts) + q.values().size(),
             "%zu fields", form->values().size());
  for (const auto& [k, v] : form->values()) {
    FUZZ_CHECK(v.size() <= frame::kMaxMultipartPartBytes, "a value of %zu bytes", v.size());
  }
}

// A name as a browser writes it into a quoted parameter: no quote,
// backslash or line end.
std::string fieldName(FuzzedDataProvider& in) {
  std::string name = in.ConsumeRandomLengthString(16);
  std::erase_if(name, [](char c) { return c == '"' || c == '\\' || c == '\r' || c == '\n'; });
  return name.empty() ? "f" : name;
}

void checkWrittenMultipart(FuzzedDataProvider& in) {
  Pairs fields;
  const int n = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < n; ++i) {
    std::string name = fieldName(in);
    fields.emplace_back(std::move(name), in.ConsumeRandomLengthString(200));
  }
  std::string boundary = "b" + std::to_string(in.ConsumeIntegral<std::uint32_t>()) + "x";
  for (const auto& [k, v] : fields) {
    while (v.find(boundary) != std::string::npos) boundary += "y";
  }
  // Lines ending in "\n" alone, as some clients write them; the reader
  // learns that from the first delimiter, so a body without fields must use
  // "\r\n" (as Go's reader, it refuses "--boundary--\n" alone).
  const bool lf = !fields.empty() && in.ConsumeBool();
  const std::string nl = lf ? "\n" : "\r\n";
  std::string body = in.ConsumeBool() ? "preamble" + nl : "";
  for (const auto& [k, v] : fields) {
    body += "--" + boundary + nl + "Content-Disposition: form-data; name=\"" + k + "\"" + nl + nl + v + nl;
  }
  body += "--" + boundary + "--" + nl;

  frame::CgiRequest req;
  req.method = "POST";
  req.contentType = "multipart/form-data; boundary=" + boundary;
  req.body = body;
  req.query = "q=1";
  base::Result<page::Form> form = frame::parseForm(req);
  FUZZ_CHECK(form.has_value(), "multipart body refused: %s\n  %s", form.error().text().c_str(),
             fuzz::show(body, 400).c_str());
  Pairs want = fields;
  want.emplace_back("q", "1");
  FUZZ_CHECK(form->values() == want, "multipart body %s\n  read as %s", fuzz::show(body, 400).c_str(),
             showPairs(form->values()).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: checkURLEncoded(in.ConsumeRemainingBytesAsString()); break;
    case 1: {
      std::string body = in.ConsumeRandomLengthString(400);
      checkMerged(body, in.ConsumeRemainingBytesAsString());
      break;
    }
    case 2: checkRawMultipart(in); break;
    case 3: checkWrittenMultipart(in); break;
  }
  return 0;
}
