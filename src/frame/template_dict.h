// The values of one expansion of the compiled page template: named texts and
// named sections, each section shown as a list of child dictionaries. It
// keeps the template engine's rules (a name is looked up in the dictionary
// and then in its parents; a missing value is empty; a section not shown is
// left out) and the names of its calls, so the page's filling code reads the
// same as it would against the engine.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace frame {

class TemplateDict {
 public:
  using Children = std::vector<std::unique_ptr<TemplateDict>>;

  TemplateDict() = default;
  TemplateDict(const TemplateDict&) = delete;
  TemplateDict& operator=(const TemplateDict&) = delete;

  void SetValue(std::string_view name, std::string_view value);
  // Shows the section once with this dictionary's values, unless it is
  // already shown.
  void ShowSection(std::string_view name);
  // Shows the section once more, with the returned dictionary's values
  // (which falls back on this one's).
  TemplateDict* AddSectionDictionary(std::string_view name);

  // For the compiled template.
  std::string_view value(std::string_view name) const;
  const Children& section(std::string_view name) const;

  // What was set here, in the order it was first set.
  const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }
  const std::vector<std::pair<std::string, Children>>& sections() const { return sections_; }

 private:
  Children& sectionHere(std::string_view name);

  const TemplateDict* parent_ = nullptr;
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::pair<std::string, Children>> sections_;
};

// The page template, translated at build time (generated page_compiled.cpp).
void expandPageTemplate(const TemplateDict& dict, std::string& out);

}  // namespace frame
