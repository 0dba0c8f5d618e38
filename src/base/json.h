// JSON reading into records with fixed keys, and JSON writing.
//
// parse() keeps a document exactly as written: members in document order,
// duplicates included, integers apart from numbers with a fraction or
// exponent. readRecord() then fills a record by its field table:
//  - a key fills the field with exactly that key; failing that, the first
//    field (in table order) whose key equals it ignoring case; else ignored;
//  - null or an absent key leaves the field as it was;
//  - members are applied in document order, so a later duplicate wins;
//  - a value of the wrong type is an error; the reader still applies every
//    other member and returns the first such error.
// Nesting is bounded (kMaxDepth), so no input can exhaust the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::json {

inline constexpr int kMaxDepth = 256;

struct Value {
  enum class Type { null, boolean, integer, uinteger, floating, string, array, object };
  Type type = Type::null;
  bool b = false;
  std::int64_t i = 0;    // Type::integer
  std::uint64_t u = 0;   // Type::uinteger (beyond int64)
  double d = 0;          // Type::floating; also set for integer types
  std::string s;         // Type::string
  std::vector<Value> items;                            // Type::array
  std::vector<std::pair<std::string, Value>> members;  // Type::object, document order

  bool isNumber() const { return type == Type::integer || type == Type::uinteger || type == Type::floating; }
};

[[nodiscard]] Result<Value> parse(std::string_view text);
// True when the text is one syntactically valid JSON value.
bool valid(std::string_view text);

// --- reading records -------------------------------------------------------

// Field appliers: set the target from a non-null value, or fail on a type
// mismatch (without touching the target).
Status get(const Value& v, std::string& out);
Status get(const Value& v, std::int64_t& out);
Status get(const Value& v, bool& out);
Status get(const Value& v, Value& out);  // any JSON value

template <class R>
struct Field {
  std::string_view key;
  Status (*apply)(const Value& v, R& record);
};

Status typeError(const Value& v, std::string_view want);

// Fills record from obj by the rules above. A null top level fills nothing;
// any other top level that is not an object is an error and leaves the
// record alone.
template <class R, std::size_t N>
Status readRecord(const Value& obj, const Field<R> (&fields)[N], R& record);

// A list of records, each read with readRecord.
template <class R, std::size_t N>
Status readList(const Value& v, const Field<R> (&fields)[N], std::vector<R>& out);

// Parse, then readRecord.
template <class R, std::size_t N>
Status readDocument(std::string_view text, const Field<R> (&fields)[N], R& record);

// --- writing ---------------------------------------------------------------

// A JSON string literal, HTML-safe: besides quote, backslash and control
// characters, "<", ">", "&", U+2028 and U+2029 become \u escapes; invalid
// UTF-8 becomes \ufffd. Other non-ASCII text stays as UTF-8.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// Shortest text that reads back to the same double: plain from 1e-6 up to
// 1e21, exponent form (1e+21, 1e-7) outside.
std::string formatNumber(double d);

// The value with two-space indentation and object keys in ascending byte
// order at every level (duplicates: the later wins); no final newline.
std::string writeSortedIndented(const Value& v);

// ---------------------------------------------------------------------------

namespace detail {
bool keyEqualFold(std::string_view a, std::string_view b);
}

template <class R, std::size_t N>
Status readRecord(const Value& obj, const Field<R> (&fields)[N], R& record) {
  if (obj.type == Value::Type::null) return {};  // a null document fills nothing
  if (obj.type != Value::Type::object) return typeError(obj, "object");
  Status first;
  for (const auto& [key, value] : obj.members) {
    const Field<R>* field = nullptr;
    for (const Field<R>& f : fields) {
      if (f.key == key) { field = &f; break; }
    }
    if (field == nullptr) {
      for (const Field<R>& f : fields) {
        if (detail::keyEqualFold(f.key, key)) { field = &f; break; }
      }
    }
    if (field == nullptr || value.type == Value::Type::null) continue;
    Status st = field->apply(value, record);
    if (!st && first) first = std::unexpected(Error("json: field \"" + std::string(key) + "\": " + st.error().text()));
  }
  return first;
}

template <class R, std::size_t N>
Status readList(const Value& v, const Field<R> (&fields)[N], std::vector<R>& out) {
  if (v.type != Value::Type::array) return typeError(v, "array");
  std::vector<R> list;
  list.reserve(v.items.size());
  Status first;
  for (const Value& item : v.items) {
    R r{};
    if (item.type != Value::Type::null) {
      Status st = readRecord(item, fields, r);
      if (!st && first) first = st;
    }
    list.push_back(std::move(r));
  }
  out = std::move(list);
  return first;
}

template <class R, std::size_t N>
Status readDocument(std::string_view text, const Field<R> (&fields)[N], R& record) {
  Result<Value> doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  return readRecord(*doc, fields, record);
}

}  // namespace base::json
