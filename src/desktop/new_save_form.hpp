#pragma once
// The new-save form's values and its rules, apart from drawing: a character click fills the
// name unless the user typed one, a version the new character lacks falls back to the
// recommended one, and "Create & Play" needs a name and a character or a flash image.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "desktop/new_save.hpp"

namespace desktop {

inline constexpr std::size_t kSaveNameMaxChars = 40;

// A file pick's answer: the chosen path, or none when the user cancelled.
using PickAnswer = std::optional<std::string>;

struct NewSaveForm {
  // The pending file pick: the field it fills (0 the OTP image, 1 the flash image) and the
  // receiving end of its answer, none when no pick is pending. Copies of a form share it.
  std::uint8_t pick_target = 0;
  std::shared_ptr<common::Receiver<PickAnswer>> pick_result;
  std::string name;
  std::string otp_path;
  std::string flash_path;
  std::string firmware_version = "1.09.03";
  std::optional<std::string> character;
  bool name_edited = false;
  bool show_advanced = false;
  friend bool operator==(const NewSaveForm&, const NewSaveForm&) = default;
};

enum class NewSaveOutcome { Idle = 0, Create = 1, Cancel = 2 };

// Leading and trailing white space removed.
std::string_view trimmed(std::string_view text);

// A click on a character's card.
void pick_character(NewSaveForm& form, std::string_view character);
// The name field's text after the user changed it; past 40 characters the rest is refused.
void edit_name(NewSaveForm& form, std::string_view text);
bool create_enabled(const NewSaveForm& form);

// The save the form asks for, without the custom images (the caller reads them): the trimmed
// name, the character or "Custom", and the chosen version.
NewSave new_save_of(const NewSaveForm& form);

// The form of the "new-save-advanced" screenshot: Jub picked, the advanced section open.
NewSaveForm advanced_preset_form();

}  // namespace desktop
