#include "desktop/new_save_form.hpp"

#include <algorithm>

#include "desktop/catalogue.hpp"

namespace desktop {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first `limit` UTF-8 characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == limit) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

void pick_character(NewSaveForm& form, std::string_view character) {
  form.character = std::string(character);
  if (!form.name_edited) form.name = std::string(character);
  const auto versions = character_versions(character);
  if (std::find(versions.begin(), versions.end(), form.firmware_version) == versions.end())
    form.firmware_version = std::string(kRecommendedVersion);
}

void edit_name(NewSaveForm& form, std::string_view text) {
  form.name = std::string(first_chars(text, kSaveNameMaxChars));
  form.name_edited = !trimmed(form.name).empty();
}

bool create_enabled(const NewSaveForm& form) {
  return !trimmed(form.name).empty() && (form.character || !trimmed(form.flash_path).empty());
}

NewSave new_save_of(const NewSaveForm& form) {
  NewSave save;
  save.name = std::string(trimmed(form.name));
  save.character = form.character ? *form.character : "Custom";
  save.version = form.firmware_version;
  return save;
}

NewSaveForm advanced_preset_form() {
  NewSaveForm form;
  form.name = "Jub";
  form.character = "Jub";
  form.show_advanced = true;
  return form;
}

}  // namespace desktop
