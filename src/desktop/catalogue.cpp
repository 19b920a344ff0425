/*
 * Answers questions about the built-in firmware from the firmware_images catalogue: whether an
 * image is listed, which versions a character has and how a typed name is spelled there. The
 * drop-down takes its rows from character_versions, already sorted, and shows them through
 * version_label, while the choice holds the bare version. No state is kept, so the list is rebuilt
 * on each call.
 */
#include "desktop/catalogue.hpp"

#include <imgui.h>

#include <algorithm>

namespace desktop {
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many elements of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds A to Z without the locale, so bytes outside ASCII must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::vector<std::uint8_t>> find_builtin_firmware(std::string_view character, std::string_view version) {
  // The updater's release is built in as well, but it is not one of the emulator's rows.
  const auto rows = firmware_images::emulator_catalogue();
  const bool listed = std::any_of(rows.begin(), rows.end(),
                                  [&](const auto& row) { return row.character == character && row.version == version; });
  if (!listed) return std::nullopt;
  return firmware_images::built_in_image(character, version);
}

std::span<const std::uint8_t> builtin_otp() { return firmware_images::built_in_otp(); }

void sort_version_names(std::vector<std::string>& versions) {
  std::stable_sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
    const bool a_other = a != kRecommendedVersion, b_other = b != kRecommendedVersion;
    // Exactly one of the two is the recommended version here, and it goes first. Two equal names
    // reach a < b, which is false both ways, as a sort order requires.
    if (a_other != b_other) return !a_other;
    return a < b;
  });
}

std::vector<std::string> character_versions(std::string_view character) {
  std::vector<std::string> versions;
  for (const auto& row : firmware_images::emulator_catalogue())
    if (row.character == character) versions.emplace_back(row.version);
  sort_version_names(versions);
  return versions;
}

std::string version_label(std::string_view version) {
  if (version == kRecommendedVersion) return std::string(version) + " (recommended)";
  return std::string(version);
}

void firmware_version_list_ui(std::string_view character, std::string& choice) {
  const auto versions = character_versions(character);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // The row index goes on the ID stack to keep the rows' ImGui IDs apart.
    ImGui::PushID(static_cast<int>(i));
    const std::string label = version_label(versions[i]);
    // A choice that is not among the versions highlights no row and stays as it is until a click.
    if (ImGui::Selectable(label.c_str(), versions[i] == choice) && choice != versions[i]) choice = versions[i];
    ImGui::PopID();
  }
}

std::optional<std::string_view> character_named(std::string_view text) {
  for (auto name : kCharacters)
    if (equal_ignoring_ascii_case(name, text)) return name;
  return std::nullopt;
}

}  // namespace desktop
