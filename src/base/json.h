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
//
// readDocument() gives the same results without the tree: it fills the
// record straight from the parser's events, so a service answer of several
// MiB costs its records and not a tree many times its size. Only a member
// that goes to an "any value" or scalar field is built as a Value, and a
// field marked as a list of records (RecordList) is filled element by
// element. A syntax error leaves the record as it was, as parse() would.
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

  // The destructor is defined in json.cpp: clang, unlike GCC, instantiates
  // the members' destructors while std::pair<std::string, Value> is still
  // incomplete when the destructor is implicit, and so cannot compile this
  // header (the fuzz build uses clang).
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  bool isNumber() const { return type == Type::integer || type == Type::uinteger || type == Type::floating; }
};

[[nodiscard]] Result<Value> parse(std::string_view text);
// True when the text is one syntactically valid JSON value.
bool valid(std::string_view text);

// --- reading records -------------------------------------------------------

// Field appliers: set the target from a non-null value, or fail on a type
// mismatch (without touching the target).
[[nodiscard]] Status get(const Value& v, std::string& out);
[[nodiscard]] Status get(const Value& v, std::int64_t& out);
[[nodiscard]] Status get(const Value& v, bool& out);
[[nodiscard]] Status get(const Value& v, Value& out);  // any JSON value

namespace detail {
class ListSink;
}

template <class R>
struct Field {
  std::string_view key;
  Status (*apply)(const Value& v, R& record);
  // Set for a list of records (RecordList): the streaming reader fills the
  // list element by element instead of building the array first.
  std::unique_ptr<detail::ListSink> (*list)(R& record) = nullptr;
};

[[nodiscard]] Status typeError(const Value& v, std::string_view want);

// Fills record from obj by the rules above. A null top level fills nothing;
// any other top level that is not an object is an error and leaves the
// record alone.
template <class R, std::size_t N>
[[nodiscard]] Status readRecord(const Value& obj, const Field<R> (&fields)[N], R& record);

// A list of records, each read with readRecord.
template <class R, std::size_t N>
[[nodiscard]] Status readList(const Value& v, const Field<R> (&fields)[N], std::vector<R>& out);

// The same result as parse() followed by readRecord(), read as a stream.
template <class R, std::size_t N>
[[nodiscard]] Status readDocument(std::string_view text, const Field<R> (&fields)[N], R& record);

// The field entry parts for a member that holds a list of records E, kept in
// record.*M and read by the table Fields:
//   {"servers", RecordList<Resp, Server, &Resp::Servers, kServerFields>::apply,
//               RecordList<...>::list}
template <class R, class E, std::vector<E> R::*M, const auto& Fields>
struct RecordList;

// The same for a list whose records the reader does not keep: every element
// is still read and checked by Fields (a wrong type anywhere is the same
// error), but no element outlives its reading and record R is not changed.
template <class R, class E, const auto& Fields>
struct CheckedList;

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

// The field of a table that a key fills: exact match first, else the first
// field equal to it ignoring case; -1 when none.
template <class R>
int findField(std::span<const Field<R>> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (keyEqualFold(fields[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

[[nodiscard]] Status fieldError(std::string_view key, const Error& err);

// What the streaming reader fills: one object's members (RecordSink), or the
// elements of an array of records (ListSink).
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual int find(std::string_view key) const = 0;
  virtual bool isList(int field) const = 0;
  [[nodiscard]] virtual Status apply(int field, const Value& v) = 0;
  virtual std::unique_ptr<ListSink> list(int field) = 0;
};

class ListSink {
 public:
  virtual ~ListSink() = default;
  // Appends a zero record and returns the sink that fills it; valid until
  // the next add() or commit().
  virtual std::unique_ptr<RecordSink> add() = 0;
  // The list read replaces the field's list, as a later duplicate must.
  virtual void commit() = 0;
};

template <class R>
class RecordFiller final : public RecordSink {
 public:
  RecordFiller(std::span<const Field<R>> fields, R& record) : fields_(fields), record_(record) {}
  int find(std::string_view key) const override { return findField(fields_, key); }
  bool isList(int field) const override { return fields_[static_cast<std::size_t>(field)].list != nullptr; }
  [[nodiscard]] Status apply(int field, const Value& v) override { return fields_[static_cast<std::size_t>(field)].apply(v, record_); }
  std::unique_ptr<ListSink> list(int field) override { return fields_[static_cast<std::size_t>(field)].list(record_); }

 private:
  std::span<const Field<R>> fields_;
  R& record_;
};

// Reads text into root; `parsed` tells whether the text was valid JSON
// (within the nesting bound). The status is the parse error, else the first
// field error in document order.
[[nodiscard]] Status streamRecord(std::string_view text, RecordSink& root, bool& parsed);
}  // namespace detail

template <class R, class E, std::vector<E> R::*M, const auto& Fields>
struct RecordList {
  [[nodiscard]] static Status apply(const Value& v, R& record) { return readList(v, Fields, record.*M); }

  class Sink final : public detail::ListSink {
   public:
    explicit Sink(std::vector<E>& out) : out_(out) {}
    std::unique_ptr<detail::RecordSink> add() override {
      items_.emplace_back();
      return std::make_unique<detail::RecordFiller<E>>(std::span<const Field<E>>(Fields), items_.back());
    }
    void commit() override { out_ = std::move(items_); }

   private:
    std::vector<E>& out_;
    std::vector<E> items_;
  };
  static std::unique_ptr<detail::ListSink> list(R& record) { return std::make_unique<Sink>(record.*M); }
};

template <class R, class E, const auto& Fields>
struct CheckedList {
  [[nodiscard]] static Status apply(const Value& v, R&) {
    std::vector<E> discarded;
    return readList(v, Fields, discarded);
  }

  class Sink final : public detail::ListSink {
   public:
    std::unique_ptr<detail::RecordSink> add() override {
      element_ = E{};
      return std::make_unique<detail::RecordFiller<E>>(std::span<const Field<E>>(Fields), element_);
    }
    void commit() override {}

   private:
    E element_{};
  };
  static std::unique_ptr<detail::ListSink> list(R&) { return std::make_unique<Sink>(); }
};

template <class R, std::size_t N>
[[nodiscard]] Status readRecord(const Value& obj, const Field<R> (&fields)[N], R& record) {
  if (obj.type == Value::Type::null) return {};  // a null document fills nothing
  if (obj.type != Value::Type::object) return typeError(obj, "object");
  Status first;
  for (const auto& [key, value] : obj.members) {
    int field = detail::findField(std::span<const Field<R>>(fields), key);
    if (field < 0 || value.type == Value::Type::null) continue;
    Status st = fields[field].apply(value, record);
    if (!st && first) first = detail::fieldError(key, st.error());
  }
  return first;
}

template <class R, std::size_t N>
[[nodiscard]] Status readList(const Value& v, const Field<R> (&fields)[N], std::vector<R>& out) {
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
[[nodiscard]] Status readDocument(std::string_view text, const Field<R> (&fields)[N], R& record) {
  R scratch = record;
  detail::RecordFiller<R> root(std::span<const Field<R>>(fields), scratch);
  bool parsed = false;
  Status st = detail::streamRecord(text, root, parsed);
  if (parsed) record = std::move(scratch);
  return st;
}

}  // namespace base::json
