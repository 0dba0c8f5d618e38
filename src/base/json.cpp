#include "base/json.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace base::json {
namespace {

// Builds a Value tree from parser events without recursion: open containers
// wait on a stack and move into their parent when they close.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Value{}); }
  bool boolean(bool val) override {
    Value v;
    v.type = Value::Type::boolean;
    v.b = val;
    return add(std::move(v));
  }
  bool number_integer(number_integer_t val) override {
    Value v;
    v.type = Value::Type::integer;
    v.i = val;
    v.d = static_cast<double>(val);
    return add(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    Value v;
    if (val <= static_cast<std::uint64_t>(INT64_MAX)) {
      v.type = Value::Type::integer;
      v.i = static_cast<std::int64_t>(val);
    } else {
      v.type = Value::Type::uinteger;
      v.u = val;
    }
    v.d = static_cast<double>(val);
    return add(std::move(v));
  }
  bool number_float(number_float_t val, const string_t&) override {
    Value v;
    v.type = Value::Type::floating;
    v.d = val;
    return add(std::move(v));
  }
  bool string(string_t& val) override {
    Value v;
    v.type = Value::Type::string;
    v.s = std::move(val);
    return add(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Type::object); }
  bool key(string_t& val) override {
    stack_.back().key = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Type::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  Value root;
  std::string error_;

 private:
  struct Open {
    Value v;
    std::string key;
  };

  bool open(Value::Type type) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = "json: nesting too deep";
      return false;
    }
    Open o;
    o.v.type = type;
    stack_.push_back(std::move(o));
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back().v);
    stack_.pop_back();
    return add(std::move(v));
  }
  bool add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else if (stack_.back().v.type == Value::Type::array) {
      stack_.back().v.items.push_back(std::move(v));
    } else {
      stack_.back().v.members.emplace_back(std::move(stack_.back().key), std::move(v));
    }
    return true;
  }

  std::vector<Open> stack_;
};

bool validUTF8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t before = pos;
    char32_t r = decodeRune(s, pos);
    if (r == 0xFFFD && !(pos - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

// Invalid UTF-8 inside a string reads as U+FFFD (outside strings such bytes
// stay a syntax error either way).
std::string repairUTF8(std::string_view s) {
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
  std::string repaired;
  if (!validUTF8(text)) {
    repaired = repairUTF8(text);
    text = repaired;
  }
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    if (builder.error_.empty()) builder.error_ = ex.what();
    ok = false;
  }
  if (!ok) {
    if (builder.error_.empty()) builder.error_ = "json: syntax error";
    return fail(builder.error_);
  }
  return std::move(builder.root);
}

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
    if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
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
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  std::string out(buf, r.ptr);
  // Exponents read e-7 and e+21, not e-07.
  std::size_t e = out.find('e');
  if (e != std::string::npos && out.size() - e == 4 && out[e + 2] == '0') out.erase(e + 2, 1);
  return out;
}

namespace {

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
