/*
 * Keeps texts and sections in vectors that are searched linearly, so a name has one entry per
 * dictionary and stays where it was first set. Writes touch only the dictionary they are called
 * on, while reads follow parent_ outwards until a name matches. Each child is owned by its
 * parent's section list and points back at that parent, so pointers to children must not be used
 * after the parent is gone.
 */
#include "frame/template_dict.h"

namespace frame {

void TemplateDict::SetValue(std::string_view name, std::string_view value) {
  for (auto& [key, text] : values_) {
    if (key == name) {
      text.assign(value);
      return;
    }
  }
  values_.emplace_back(std::string(name), std::string(value));
}

TemplateDict::Children& TemplateDict::sectionHere(std::string_view name) {
  for (auto& [key, children] : sections_) {
    if (key == name) return children;
  }
  return sections_.emplace_back(std::string(name), Children()).second;
}

void TemplateDict::ShowSection(std::string_view name) {
  Children& children = sectionHere(name);
  if (children.empty()) AddSectionDictionary(name);
}

TemplateDict* TemplateDict::AddSectionDictionary(std::string_view name) {
  auto child = std::make_unique<TemplateDict>();
  child->parent_ = this;
  return sectionHere(name).emplace_back(std::move(child)).get();
}

std::string_view TemplateDict::value(std::string_view name) const {
  for (const TemplateDict* d = this; d != nullptr; d = d->parent_) {
    for (const auto& [key, text] : d->values_) {
      if (key == name) return text;
    }
  }
  // The engine's global values.
  if (name == "BI_SPACE") return " ";
  if (name == "BI_NEWLINE") return "\n";
  return {};
}

const TemplateDict::Children& TemplateDict::section(std::string_view name) const {
  // Static because the function returns a reference, which must stay valid after the call.
  static const Children kHidden;
  for (const TemplateDict* d = this; d != nullptr; d = d->parent_) {
    for (const auto& [key, children] : d->sections_) {
      if (key == name) return children;
    }
  }
  return kHidden;
}

}  // namespace frame
