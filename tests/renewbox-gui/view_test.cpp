// The window's rules without a display: events into texts, flags and the phase; the start of
// a run; the file dialog's answer checked on real files; the texts of the confirmation and of
// the downgrade question, which warn that a full image replaces the character.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "renewbox-gui/settings.hpp"
#include "renewbox-gui/view.hpp"
#include "scratch/scratch.hpp"

namespace {

using namespace renewbox_gui;
using namespace renewbox;
using ::testing::HasSubstr;
using Kind = ReflashError::Kind;

RenewboxView idle_view() {
  RenewboxView view;
  view.backups_folder = "/srv/u/.local/share/Pocklet Tessarine/renewbox/backups";
  reset_view(view);
  return view;
}

TEST(View, IdleViewAndTheStartOfARun) {
  RenewboxView view = idle_view();
  EXPECT_EQ(view.status_line, "Connect a Pocklet handheld, then press Update handheld.");
  EXPECT_TRUE(view.ready);
  EXPECT_EQ(view.phase, ViewPhase::Ready);
  view.show_confirm = true;
  EXPECT_TRUE(std::holds_alternative<command::StartBuiltin>(start_run(view)));
  EXPECT_EQ(view.status_line, "Searching for handheld.");
  EXPECT_FALSE(view.ready);
  EXPECT_FALSE(view.show_confirm);
  EXPECT_EQ(view.phase, ViewPhase::Searching);
  view.firmware_file = "/data/fw.bin";
  const auto file = start_run(view);
  ASSERT_TRUE(std::holds_alternative<command::StartFile>(file));
  EXPECT_EQ(std::get<command::StartFile>(file).path, "/data/fw.bin");
}

// Several events between two frames are all applied in order.
TEST(View, ARunsEventsGiveTheTextsPhasesAndModals) {
  RenewboxView view = idle_view();
  (void)start_run(view);
  apply_event(view, event::WaitingForPermission{});
  EXPECT_EQ(view.status_line, "Waiting for permission to access the handheld\u2026");
  apply_event(view, event::Connected{});
  apply_event(view, event::Ready{});
  EXPECT_EQ(view.status_line, "Connected to Pocklet handheld.");
  EXPECT_TRUE(view.show_attach_note);
  EXPECT_EQ(view.phase, ViewPhase::Connected);
  apply_event(view, event::Identified{0, 0, 1, 9});
  EXPECT_EQ(status_tag(view), "Brae \u00B7 fw 1.09.03");
  for (const ReflashEvent& e : std::vector<ReflashEvent>{event::BackingUp{}, event::Progress{0.5f},
                                                         event::BackupSaved{"/b/flash-backup-1.bin"}, event::Writing{3}})
    apply_event(view, e);
  EXPECT_EQ(view.status_line, "Updating handheld software. Do NOT disconnect your handheld.");
  EXPECT_EQ(view.progress, 0.0f);
  EXPECT_EQ(view.backup_path, "/b/flash-backup-1.bin");
  EXPECT_EQ(view.phase, ViewPhase::Updating);
  apply_event(view, event::Progress{1.0f});
  apply_event(view, event::Done{});
  EXPECT_TRUE(view.show_done);
  EXPECT_EQ(view.status_line, "It is now safe to remove the Pocklet handheld device.");
  EXPECT_EQ(view.phase, ViewPhase::Connected);
  EXPECT_FALSE(view.ready) << "the Update button waits for the modal's OK";
}

// "Update Complete" keeps its two paragraphs; for the emulator's handheld a third says how the
// emulator gets the new firmware, and the next run starts without it.
TEST(View, UpdateCompleteTellsTheEmulatorsUserToRestartIt) {
  const std::string part_text =
      "The handheld's software has been updated.\n\nIt is now safe to remove the Pocklet handheld device.";
  struct Row {
    event::Done done;
    std::string text;
  };
  for (const Row& row : {Row{event::Done{}, part_text},
                         Row{event::Done{true}, part_text + "\n\nThe emulator keeps running the old software until you "
                                                            "choose Device \u2192 Restart device in its window."}}) {
    RenewboxView view = idle_view();
    (void)start_run(view);
    apply_event(view, row.done);
    EXPECT_TRUE(view.show_done);
    EXPECT_EQ(done_message(view), row.text);
    reset_view(view);  // the modal's OK
    EXPECT_EQ(done_message(view), part_text);
  }
}

TEST(View, IdentifiedVersionAndCharacterTexts) {
  struct Row {
    event::Identified e;
    std::optional<std::string> tag;
  };
  for (const Row& row : {Row{{3, 8, 2, 3}, "fw 2.3"}, Row{{2, 4, 1, 9}, "Jub \u00B7 fw 1.09.??"},
                         Row{{1, 7, 1, 9}, "Quenby \u00B7 fw 1.09.04"}}) {
    RenewboxView view = idle_view();
    apply_event(view, row.e);
    EXPECT_EQ(status_tag(view), row.tag);
  }
  RenewboxView view = idle_view();
  view.character_name = "Zell";
  EXPECT_EQ(status_tag(view), "Zell");
  view.character_name.reset();
  EXPECT_EQ(status_tag(view), std::nullopt);
}

TEST(View, FailuresSetTitleStatusAndClearEveryOtherModal) {
  struct Row {
    Kind kind;
    const char* title;
    std::optional<std::string> status;  // none: unchanged
  };
  const std::vector<Row> rows = {
      {Kind::NoHandheld, "Renewbox", "No Pocklet handheld detected."},
      {Kind::PermissionNeeded, "Permission Required", std::nullopt},
      {Kind::AccessBlocked, "Permission Required", "Pocklet handheld detected, but access was blocked."},
      {Kind::MultipleHandhelds, "Device Error", "Multiple Pocklet handheld devices detected."},
      {Kind::NotAFlashImage, "Firmware File", std::nullopt},
      {Kind::Busy, "Renewbox", std::nullopt},
      {Kind::WriteFailed, "Renewbox", "An error occurred while updating the Pocklet handheld device."},
      {Kind::StandInRefused, "Renewbox", "The built-in firmware is not written to a real handheld."},
      {Kind::FinishUnconfirmed, "Renewbox", "The last step of the update could not be confirmed."},
  };
  for (const Row& row : rows) {
    RenewboxView view = idle_view();
    (void)start_run(view);
    apply_event(view, event::Ready{});
    apply_event(view, event::DowngradePrompt{3, 2, 3});
    apply_event(view, event::Progress{0.25f});
    apply_event(view, event::Failed{ReflashError::of(row.kind)});
    EXPECT_EQ(view.status_line, row.status.value_or("Searching for handheld.")) << int(row.kind);
    ASSERT_TRUE(view.error_dialog);
    EXPECT_EQ(view.error_dialog->first, row.title);
    EXPECT_EQ(view.error_dialog->second, reflash_error_text(ReflashError::of(row.kind)));
    EXPECT_FALSE(view.show_attach_note || view.downgrade_message || view.show_done || view.show_confirm);
    EXPECT_EQ(view.phase, ViewPhase::Error);
    EXPECT_EQ(view.progress, 0.25f) << "the bar keeps where the run stopped";
  }
}

// A full image replaces the character stored on page 511: the confirmation (built-in and file)
// and the downgrade question say so and name where the backup goes.
TEST(View, FullImageTextsWarnThatTheCharacterIsReplacedAndNameTheBackupFolder) {
  RenewboxView view = idle_view();
  const std::string folder = view.backups_folder.string();
  const std::string builtin = confirm_message(view);
  EXPECT_THAT(builtin, ::testing::StartsWith("This will update the software on your Pocklet handheld to version "
                                             "1.09.04 (nothing is changed if it is already up to date).\n\n"
                                             "A complete backup of the handheld's current contents will be saved "
                                             "first, and the handheld must stay attached for the whole update."));
  EXPECT_THAT(builtin, HasSubstr("the character stored on it is replaced too"));
  EXPECT_THAT(builtin, HasSubstr(folder));
  view.firmware_file = "/data/fw.bin";
  const std::string file = confirm_message(view);
  EXPECT_THAT(file, ::testing::StartsWith(
                        "This will replace the software on your Pocklet handheld with the selected firmware file."));
  EXPECT_THAT(file, HasSubstr("the character stored on it is replaced too"));
  EXPECT_THAT(file, HasSubstr(folder));

  const std::string newer = downgrade_message(3, 2, 3, folder);
  EXPECT_THAT(newer, ::testing::StartsWith("Your Pocklet handheld is running software version 2.3, which is newer than "
                                           "version 1.09.04.\n\nContinuing will DOWNGRADE the handheld to version "
                                           "1.09.04, replacing its current software."));
  EXPECT_THAT(newer, HasSubstr("the character stored on it is replaced too"));
  EXPECT_THAT(newer, HasSubstr(folder));
  EXPECT_THAT(newer, ::testing::EndsWith("\n\nDo you want to downgrade?"));
  // Under the home folder the path is shortened, so the modal keeps its buttons in the window.
  pocklet_test::ScopedEnv home("HOME", "/srv/u");
  EXPECT_THAT(confirm_message(view), HasSubstr("the backup in ~/.local/share/Pocklet Tessarine/renewbox/backups keeps it."));
  EXPECT_THAT(downgrade_message(2, 1, 9, folder),
              ::testing::StartsWith("Your Pocklet handheld is running an unrecognized 1.09 version of its software, "
                                    "which may be newer than version 1.09.04."));
}

TEST(View, AFirmwareFileIsCheckedWhenChosen) {
  pocklet_test::ScratchDir scratch("rbx");
  RenewboxView view = idle_view();
  const auto good = scratch.path() / "good.bin";
  std::ofstream(good, std::ios::binary) << std::string(2'097'152, '\x11');
  view.file_dialog_open = true;
  apply_file_choice(view, good);
  EXPECT_EQ(view.firmware_file, good);
  EXPECT_FALSE(view.file_dialog_open);
  EXPECT_TRUE(view.ready);

  const auto small = scratch.path() / "small.bin";
  std::ofstream(small, std::ios::binary) << std::string(1000, '\x11');
  apply_file_choice(view, small);
  EXPECT_EQ(view.firmware_file, good) << "the previous file stays chosen";
  ASSERT_TRUE(view.error_dialog);
  EXPECT_EQ(view.error_dialog->first, "Firmware File");
  EXPECT_EQ(view.error_dialog->second,
            "The selected file is not a Pocklet flash image.\n\nA flash image is exactly 2097152 bytes; this file is "
            "1000 bytes.");
  EXPECT_EQ(view.phase, ViewPhase::Ready);

  view.error_dialog.reset();
  apply_file_choice(view, std::nullopt);  // cancelled
  EXPECT_EQ(view.firmware_file, good);
  EXPECT_FALSE(view.error_dialog);
}

TEST(Settings, RenewboxMockWords) {
  struct Row {
    std::optional<std::string_view> value;
    bool mock;
  };
  for (const Row& row : {Row{std::nullopt, false}, Row{"", false}, Row{"0", false}, Row{"false", false},
                         Row{"2", false}, Row{"TRUE", false}, Row{"Yes", false}, Row{"1", true}, Row{"on", true},
                         Row{"yes", true}, Row{"true", true}, Row{" 1 ", true}, Row{"yes\n", true},
                         Row{"\u00A0on\u3000", true}, Row{"1\xFF", false}}) {
    EXPECT_EQ(mock_switch(row.value), row.mock) << row.value.value_or("<unset>");
  }
}

}  // namespace
