/*
 * Reads JSON text into a value tree or straight into records, and writes strings, numbers and
 * sorted, indented trees. Both readers share one event adapter, which repairs invalid UTF-8,
 * bounds the nesting and keeps the first parse error, while a subclass decides what the events
 * build. Neither builder recurses: open containers sit on explicit stacks and are handed to their
 * parent on closing. The record reader notes a field error and carries on, so such errors are kept
 * apart from syntax errors, which stop the parse.
 */
#include "base/json.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace base::json {

Value::~Value() = default;

namespace {

Value scalar(Value::Type type) {
  Value v;
  v.type = type;
  return v;
}
Value booleanValue(bool b) {
  Value v = scalar(Value::Type::boolean);
  v.b = b;
  return v;
}
Value integerValue(std::int64_t i) {
  Value v = scalar(Value::Type::integer);
  v.i = i;
  // d is filled for integers too, because the indented writer prints numbers of all three types
  // from d.
  v.d = static_cast<double>(i);
  return v;
}
Value unsignedValue(std::uint64_t u) {
  // The parser reports non-negative integers as unsigned, so those that fit are turned into the
  // signed type here. 9223372036854775807 becomes an integer; one more becomes a uinteger, which
  // the int64 reader refuses.
  if (u <= static_cast<std::uint64_t>(INT64_MAX)) return integerValue(static_cast<std::int64_t>(u));
  Value v = scalar(Value::Type::uinteger);
  v.u = u;
  v.d = static_cast<double>(u);
  return v;
}
Value floatValue(double d) {
  Value v = scalar(Value::Type::floating);
  v.d = d;
  return v;
}
Value stringValue(std::string&& s) {
  Value v = scalar(Value::Type::string);
  v.s = std::move(s);
  return v;
}

// Turns the parser's events into calls of put(Value), open(type), key(text)
// and close(); the subclasses decide what a value becomes.
class Events : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value{}); }
  bool boolean(bool val) override { return put(booleanValue(val)); }
  bool number_integer(number_integer_t val) override { return put(integerValue(val)); }
  bool number_unsigned(number_unsigned_t val) override { return put(unsignedValue(val)); }
  bool number_float(number_float_t val, const string_t&) override { return put(floatValue(val)); }
  bool string(string_t& val) override { return put(stringValue(std::move(val))); }
  // JSON text has no binary values; returning false would stop the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return enter(Value::Type::object); }
  bool key(string_t& val) override { return name(val); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(Value::Type::array); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // An error already recorded is kept, since the first one names the cause.
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  // Runs the parser over text; false with error_ set when it is not one
  // valid JSON value within the nesting bound.
  bool run(std::string_view text) {
    // Declared out here because text may become a view of it and must stay valid through the
    // parse. Valid input is parsed without a copy.
    std::string repaired;
    if (!validUTF8(text)) {
      repaired = repairUTF8(text);
      text = repaired;
    }
    bool ok = false;
    // The handlers run inside this call, so an exception from building a value or filling a record
    // also ends as a failed parse.
    try {
      // The last argument makes the parser insist on the end of the text: "1 2" is an error, not
      // the value 1.
      ok = nlohmann::json::sax_parse(text.begin(), text.end(), this, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& ex) {
      if (error_.empty()) error_ = ex.what();
      ok = false;
    }
    // Covers a handler that returned false without giving a reason.
    if (!ok && error_.empty()) error_ = "json: syntax error";
    return ok;
  }

  std::string error_;

 protected:
  virtual bool put(Value v) = 0;
  virtual bool open(Value::Type type) = 0;
  virtual bool name(std::string& key) = 0;
  virtual bool close() = 0;

 private:
  static bool validUTF8(std::string_view s);
  static std::string repairUTF8(std::string_view s);

  bool enter(Value::Type type) {
    // The bound counts every open container, whatever becomes of it.
    if (depth_ >= kMaxDepth) {
      error_ = "json: nesting too deep";
      return false;
    }
    ++depth_;
    return open(type);
  }
  bool leave() {
    --depth_;
    return close();
  }

  // Never reset, and after a failed parse it may stay above zero, so an object serves one run
  // only.
  int depth_ = 0;
};

// Open containers of a value being built; each moves into its parent when
// it closes, so building needs no recursion.
class ValueStack {
 public:
  bool empty() const { return stack_.empty(); }
  void open(Value::Type type) { stack_.push_back(Open{scalar(type), {}}); }
  // The key waits in the open object until its value is added, which may be after a whole nested
  // container has been built. Calling this with nothing open is not allowed.
  void name(std::string& key) { stack_.back().key = std::move(key); }
  // Adds v to the innermost open container.
  void add(Value v) {
    Value& top = stack_.back().v;
    if (top.type == Value::Type::array) {
      top.items.push_back(std::move(v));
    } else {
      // Duplicate keys are kept as separate members in document order; choosing between them is
      // left to whoever reads the value.
      top.members.emplace_back(std::move(stack_.back().key), std::move(v));
    }
  }
  Value close() {
    Value v = std::move(stack_.back().v);
    stack_.pop_back();
    return v;
  }

 private:
  struct Open {
    Value v;
    std::string key;
  };
  std::vector<Open> stack_;
};

// The whole document as a tree.
class TreeBuilder final : public Events {
 public:
  Value root;

 protected:
  bool put(Value v) override {
    // Reached both for scalars and, through close(), for finished containers. With nothing open,
    // the value is the whole document.
    if (stack_.empty()) {
      root = std::move(v);
    } else {
      stack_.add(std::move(v));
    }
    return true;
  }
  bool open(Value::Type type) override {
    stack_.open(type);
    return true;
  }
  bool name(std::string& key) override {
    stack_.name(key);
    return true;
  }
  // The container is popped before put() looks at the stack, so it lands in its parent. For
  // {"a":[1]}, "]" adds the array to the object under "a", and "}" finds the stack empty and sets
  // root.
  bool close() override { return put(stack_.close()); }

 private:
  ValueStack stack_;
};

// A container's type is known when it opens, before its contents; an empty value of that type is
// enough for the message.
[[nodiscard]] Status typeMismatch(Value::Type got, std::string_view want) { return typeError(scalar(got), want); }

// Fills records from the events, by the rules of readRecord and readList:
// frames stand for the objects and lists being filled and for containers
// being skipped; a member bound for a scalar or "any value" field is built
// as a Value (capture_) and applied when it is complete.
class StreamFiller final : public Events {
 public:
  explicit StreamFiller(detail::RecordSink& root) : root_(root) {}

  Status result;  // the first field error, in document order

 protected:
  bool put(Value v) override {
    // While a member is being captured, everything belongs to it and the frames stay untouched.
    if (!capture_.empty()) {
      capture_.add(std::move(v));
      return true;
    }
    if (frames_.empty()) {  // the document itself
      // A document that is just null is accepted and leaves the record as it was.
      if (v.type != Value::Type::null) note(result, typeError(v, "object"));
      return true;
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::Kind::record:
        // An unknown member or a null leaves the record unchanged. A failed apply is noted under
        // the key, and the later members are still read.
        if (f.field >= 0 && v.type != Value::Type::null) {
          if (Status st = f.record->apply(f.field, v); !st) note(f.first, detail::fieldError(f.key, st.error()));
        }
        break;
      case Frame::Kind::list:
        (void)f.list->add();  // a null element is a zero record; any other scalar is an error
        if (v.type != Value::Type::null) note(f.first, typeError(v, "object"));
        break;
      case Frame::Kind::skip:
        break;
    }
    return true;
  }

  bool open(Value::Type type) override {
    if (!capture_.empty()) {
      capture_.open(type);
      return true;
    }
    if (frames_.empty()) {
      if (type == Value::Type::object) {
        frames_.push_back(recordFrame(&root_, nullptr));
      } else {
        note(result, typeMismatch(type, "object"));
        // The frame is pushed even after the error, because the matching close event will pop one.
        frames_.push_back(skipFrame());
      }
      return true;
    }
    // f refers into frames_, so a push_back may leave it dangling. Errors are therefore noted
    // before the new frame is pushed.
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::Kind::record:
        if (f.field < 0) {
          frames_.push_back(skipFrame());
        } else if (!f.record->isList(f.field)) {
          // The field takes a complete value, so the container is built first and reaches apply()
          // when it closes.
          capture_.open(type);
        } else if (type == Value::Type::array) {
          Frame list;
          list.kind = Frame::Kind::list;
          list.list = f.record->list(f.field);
          frames_.push_back(std::move(list));
        } else {
          note(f.first, detail::fieldError(f.key, typeMismatch(type, "array").error()));
          frames_.push_back(skipFrame());
        }
        break;
      case Frame::Kind::list: {
        // An element is added before its type is checked, as with scalars in put(); an array
        // inside the list then has its contents skipped.
        std::unique_ptr<detail::RecordSink> element = f.list->add();
        if (type == Value::Type::object) {
          // The pointer is fetched first because the order of evaluating arguments is not fixed,
          // and get() after the move would give null.
          detail::RecordSink* sink = element.get();
          frames_.push_back(recordFrame(sink, std::move(element)));
        } else {
          note(f.first, typeMismatch(type, "object"));
          frames_.push_back(skipFrame());
        }
        break;
      }
      case Frame::Kind::skip:
        frames_.push_back(skipFrame());
        break;
    }
    return true;
  }

  bool name(std::string& key) override {
    if (!capture_.empty()) {
      capture_.name(key);
      return true;
    }
    Frame& f = frames_.back();
    // Keys inside skipped containers are dropped. For a record the key is kept as well as its
    // field index, since error messages need it.
    if (f.kind == Frame::Kind::record) {
      f.key = std::move(key);
      f.field = f.record->find(f.key);
    }
    return true;
  }

  bool close() override {
    if (!capture_.empty()) {
      Value v = capture_.close();
      // Still non-empty means that an inner container has closed. For a captured member {"y":[1]},
      // "]" adds the array under "y"; "}" empties capture_, and put() then hands the whole object
      // to the record's apply().
      if (!capture_.empty()) {
        capture_.add(std::move(v));
        return true;
      }
      return put(std::move(v));  // the member's value is complete
    }
    // Taken off first, so that back() below is the parent. The moved frame keeps an owned sink
    // alive until this call returns.
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    Status& outer = frames_.empty() ? result : frames_.back().first;
    switch (done.kind) {
      case Frame::Kind::record:
        if (!done.first) note(outer, done.first);
        break;
      case Frame::Kind::list:
        // Runs even when an element had an error, so the list is committed either way.
        done.list->commit();
        // List frames are pushed only from a record frame, so the parent exists and its key is
        // still the list's. An element's error thus reads outside in: json: field "rows": json:
        // field "n": and then the cause.
        if (!done.first) note(outer, detail::fieldError(frames_.back().key, done.first.error()));
        break;
      case Frame::Kind::skip:
        break;
    }
    return true;
  }

 private:
  struct Frame {
    enum class Kind { record, list, skip };
    Kind kind = Kind::skip;
    // Not owning: it points at the caller's root or at the sink held in owned.
    detail::RecordSink* record = nullptr;
    std::unique_ptr<detail::RecordSink> owned;
    std::unique_ptr<detail::ListSink> list;
    std::string key;
    int field = -1;
    Status first;
  };

  static Frame recordFrame(detail::RecordSink* sink, std::unique_ptr<detail::RecordSink> owned) {
    Frame f;
    f.kind = Frame::Kind::record;
    f.record = sink;
    f.owned = std::move(owned);
    return f;
  }
  static Frame skipFrame() { return Frame{}; }
  // Later errors are dropped, so the first one stands.
  static void note(Status& first, const Status& st) {
    if (first && !st) first = st;
  }

  detail::RecordSink& root_;
  std::vector<Frame> frames_;
  ValueStack capture_;
};

bool Events::validUTF8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t before = pos;
    char32_t r = decodeRune(s, pos);
    // decodeRune returns U+FFFD for bad bytes, but the text may also hold that character properly
    // encoded. Its three bytes tell the two apart, so a genuine one does not trigger a repair.
    if (r == 0xFFFD && !(pos - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

// Invalid UTF-8 inside a string reads as U+FFFD (outside strings such bytes
// stay a syntax error either way).
std::string Events::repairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t pos = 0;
  while (pos < s.size()) appendRune(out, decodeRune(s, pos));
  return out;
}

const char* typeName(const Value& v) {
  switch (v.type) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return "bool";
    case Value::Type::integer:
    case Value::Type::uinteger:
    case Value::Type::floating: return "number";
    case Value::Type::string: return "string";
    case Value::Type::array: return "array";
    case Value::Type::object: return "object";
  }
  return "value";
}

}  // namespace

Result<Value> parse(std::string_view text) {
  TreeBuilder builder;
  if (!builder.run(text)) return fail(builder.error_);
  // A member is not moved implicitly on return; without std::move the whole tree would be copied.
  return std::move(builder.root);
}

// Builds the full tree and drops it, so text nested beyond the bound counts as invalid too.
bool valid(std::string_view text) { return parse(text).has_value(); }

Status typeError(const Value& v, std::string_view want) {
  std::string text = "json: cannot read ";
  text.append(typeName(v)).append(" as ").append(want);
  return std::unexpected(Error(std::move(text)));
}

Status get(const Value& v, std::string& out) {
  if (v.type != Value::Type::string) return typeError(v, "string");
  out = v.s;
  return {};
}

Status get(const Value& v, std::int64_t& out) {
  // There is no conversion: 1.0 is a floating value and is refused, as is an integer above
  // INT64_MAX. As in the string and bool readers, out is unchanged on failure.
  if (v.type != Value::Type::integer) return typeError(v, "integer");
  out = v.i;
  return {};
}

Status get(const Value& v, bool& out) {
  if (v.type != Value::Type::boolean) return typeError(v, "bool");
  out = v.b;
  return {};
}

Status get(const Value& v, Value& out) {
  out = v;
  return {};
}

namespace detail {
bool keyEqualFold(std::string_view a, std::string_view b) { return equalFold(a, b); }

Status fieldError(std::string_view key, const Error& err) {
  return std::unexpected(Error("json: field \"" + std::string(key) + "\": " + err.text()));
}

// parsed separates text that is not valid JSON from valid text with a wrong field. Fields are
// applied while parsing, so root may be partly filled in either case.
Status streamRecord(std::string_view text, RecordSink& root, bool& parsed) {
  StreamFiller filler(root);
  parsed = filler.run(text);
  if (!parsed) return fail(filler.error_);
  return filler.result;
}
}  // namespace detail

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    std::size_t start = pos;
    char32_t r = decodeRune(s, pos);
    // JSON allows these two separators raw, but older JavaScript treats them as line ends inside a
    // string literal.
    if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      // Bytes that do not decode are written as an escape, while a properly encoded U+FFFD is
      // copied as it is.
      out += "\\u2029";
    } else if (r == 0xFFFD && s.substr(start, pos - start) != "\xEF\xBF\xBD") {
      out += "\\ufffd";
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string formatNumber(double d) {
  char buf[64];
  double a = d < 0 ? -d : d;
  std::to_chars_result r;
  // Very small and very large magnitudes take an exponent, the rest plain digits: 1e20 is written
  // out in full, 1e21 becomes 1e+21. Zero is excluded, as it would otherwise count as very small.
  // Both forms use the shortest digits that read back as the same double.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  std::string out(buf, r.ptr);
  // Exponents read e-7 and e+21, not e-07.
  std::size_t e = out.find('e');
  // to_chars writes at least two exponent digits. In "1e-07" the tail from 'e' has four characters
  // and a zero in third place, which is removed; "1e-10" and "1e+21" stay.
  if (e != std::string::npos && out.size() - e == 4 && out[e + 2] == '0') out.erase(e + 2, 1);
  return out;
}

namespace {

// depth is the level of v itself: its children go one level deeper, two spaces each, and its
// closing bracket returns to depth. The caller places v's first character, so nothing is indented
// before it.
void writeIndented(std::string& out, const Value& v, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (v.type) {
    case Value::Type::null: out += "null"; return;
    case Value::Type::boolean: out += v.b ? "true" : "false"; return;
    case Value::Type::integer:
    case Value::Type::uinteger:
    case Value::Type::floating: out += formatNumber(v.d); return;
    case Value::Type::string: appendQuoted(out, v.s); return;
    case Value::Type::array:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        newline(depth + 1);
        writeIndented(out, v.items[i], depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    case Value::Type::object: {
      // The map holds views and pointers into v and copies no member. Keys come out in byte order:
      // {"b":1,"a":2,"b":3} is written as "a": 2, then "b": 3.
      std::map<std::string_view, const Value*> sorted;  // later duplicates win
      for (const auto& [k, member] : v.members) sorted[k] = &member;
      if (sorted.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, member] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        appendQuoted(out, k);
        out += ": ";
        writeIndented(out, *member, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string writeSortedIndented(const Value& v) {
  std::string out;
  writeIndented(out, v, 0);  // depth is bounded by parse's kMaxDepth
  return out;
}

}  // namespace base::json
