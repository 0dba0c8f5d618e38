// The merged form of one request: body values before query values, the
// first value of a field wins, an absent field reads as empty text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace page {

class Form {
 public:
  // Adds a value; values added first take precedence.
  void add(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }
  // The first value of the field, or empty text.
  const std::string& get(std::string_view name) const {
    for (const auto& [n, v] : values_) {
      if (n == name) return v;
    }
    return empty_;
  }
  bool has(std::string_view name) const {
    for (const auto& nv : values_) {
      if (nv.first == name) return true;
    }
    return false;
  }
  const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }
  // Marks the values added so far as the request body's.
  void markBodyEnd() { bodyEnd_ = values_.size(); }
  // Whether the field's first value (the one get returns) came from the
  // body rather than from the address's query.
  bool firstFromBody(std::string_view name) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i].first == name) return i < bodyEnd_;
    }
    return false;
  }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::size_t bodyEnd_ = 0;
  inline static const std::string empty_;
};

}  // namespace page
