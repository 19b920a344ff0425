// The new-save form's rules: a character click fills the name unless the user typed one,
// the firmware choice per character, when "Create & Play" is enabled, and the save it asks for.
#include "desktop/new_save_form.hpp"

#include <gtest/gtest.h>

namespace {

using namespace desktop;

TEST(NewSaveForm, CharacterClickFillsTheNameUnlessTyped) {
  NewSaveForm form;
  EXPECT_FALSE(create_enabled(form));
  pick_character(form, "Jub");
  EXPECT_EQ(form.name, "Jub");
  EXPECT_EQ(form.character, "Jub");
  EXPECT_TRUE(create_enabled(form));

  edit_name(form, "My run");
  EXPECT_TRUE(form.name_edited);
  pick_character(form, "Oriela");
  EXPECT_EQ(form.name, "My run");  // a typed name survives
  EXPECT_EQ(form.character, "Oriela");

  edit_name(form, "");  // clearing the field lets the next click fill the name again
  EXPECT_FALSE(form.name_edited);
  pick_character(form, "Garno");
  EXPECT_EQ(form.name, "Garno");

  edit_name(form, "   ");  // blanks only are no name of the user's
  EXPECT_FALSE(form.name_edited);
  EXPECT_FALSE(create_enabled(form));
  pick_character(form, "Zell");
  EXPECT_EQ(form.name, "Zell");
}

TEST(NewSaveForm, FirmwareChoicePerCharacter) {
  struct Case {
    const char* first;
    const char* version;
    const char* then;
    const char* expected;
  } cases[] = {
      {"Brae", "2.03.01", "Jub", "1.09.03"},      // Jub has no 2.03.01
      {"Vollarn", "2.00.04", "Jub", "2.00.04"},   // both have 2.00.04
      {"Jub", "2.00.04", "Thumble", "1.09.03"},
      {"Brae", "2.03.01", "Brae", "2.03.01"},     // the same card again changes nothing
  };
  for (const auto& c : cases) {
    NewSaveForm form;
    pick_character(form, c.first);
    form.firmware_version = c.version;
    pick_character(form, c.then);
    EXPECT_EQ(form.firmware_version, c.expected) << c.first << " " << c.version << " then " << c.then;
  }
}

TEST(NewSaveForm, CreateNeedsANameAndACharacterOrAFlashImage) {
  struct Case {
    const char* name;
    bool character;
    const char* flash;
    bool enabled;
  } cases[] = {
      {"Mine", false, "", false},          {"Mine", false, "   ", false}, {"Mine", false, "fw.bin", true},
      {"Mine", true, "", true},            {"   ", true, "", false},      {"", true, "fw.bin", false},
      {" \tJub\n", true, "", true},
  };
  for (const auto& c : cases) {
    NewSaveForm form;
    if (c.character) form.character = "Jub";
    form.name_edited = true;
    form.name = c.name;
    form.flash_path = c.flash;
    EXPECT_EQ(create_enabled(form), c.enabled) << '"' << c.name << "\" \"" << c.flash << '"';
  }
}

TEST(NewSaveForm, TheSaveItAsksFor) {
  NewSaveForm form;
  edit_name(form, " Jub ");
  form.flash_path = "fw.bin";
  NewSave custom = new_save_of(form);
  EXPECT_EQ(custom.name, "Jub");
  EXPECT_EQ(custom.character, "Custom");
  EXPECT_EQ(custom.version, "1.09.03");

  pick_character(form, "Vollarn");
  form.firmware_version = "2.00.04";
  const NewSave picked = new_save_of(form);
  EXPECT_EQ(picked.character, "Vollarn");
  EXPECT_EQ(picked.version, "2.00.04");
}

TEST(NewSaveForm, NameStopsAtFortyCharacters) {
  NewSaveForm form;
  edit_name(form, std::string(41, 'a'));
  EXPECT_EQ(form.name, std::string(40, 'a'));
  std::string umlauts;
  for (int i = 0; i < 41; ++i) umlauts += "\xC3\xBC";
  edit_name(form, umlauts);
  EXPECT_EQ(form.name.size(), 80u);  // forty two-byte characters, none cut in half
}

TEST(NewSaveForm, Presets) {
  EXPECT_EQ(NewSaveForm{}.firmware_version, "1.09.03");
  EXPECT_FALSE(NewSaveForm{}.character);
  const NewSaveForm advanced = advanced_preset_form();
  EXPECT_EQ(advanced.name, "Jub");
  EXPECT_EQ(advanced.character, "Jub");
  EXPECT_TRUE(advanced.show_advanced);
  EXPECT_FALSE(advanced.name_edited);
  EXPECT_TRUE(advanced.otp_path.empty() && advanced.flash_path.empty());
}

}  // namespace
