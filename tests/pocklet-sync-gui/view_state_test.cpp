// How session events become the window's display state.
#include "pocklet-sync-gui/view_state.hpp"
#include "pocklet-sync-gui/views.hpp"
#include "test-paths/test_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pocklet_sync_gui {
namespace {

using pocklet_sync::SyncEvent;

// Each test starts from reset_to_idle rather than a bare SyncView, so the idle texts and the
// enabled Play button are already in place.
SyncView idle() {
  SyncView v;
  reset_to_idle(v);
  return v;
}

// One row of the error table: the event to apply, then the two status lines and the two halves of
// error_modal expected afterwards. Title is compared with its first, message with its second.
struct ErrorCase {
  SyncEvent event;
  std::string handheld;  // empty: unchanged
  std::string planet;
  std::string title;
  std::string message;
};

TEST(ViewStateTest, EveryErrorOpensItsModalWithItsTextsAndClearsTheRun) {
  // The texts expected in whichever status line an error is not about: a network failure keeps h0
  // on the handheld line, a handheld failure keeps p0 on the planet line.
  const std::string h0 = "Connect a Pocklet handheld, then press Play.", p0 = "Not connected to Planet Osta.";
  // Some rows differ only in the event's values. LoginFailed has its own texts for 253 and 254,
  // while 255 and the unlisted 7 share the general one. FirmwareTooOld{1, 8} must print 1.8 as the
  // version found and 1.9 as the one needed. HelperFailedToStart changes its whole message once it
  // carries a cause and a command.
  const std::vector<ErrorCase> cases = {
      {SyncEvent::NoHandheld{}, "No Pocklet handheld detected.", p0, "Error", "No Pocklet handheld detected."},
      {SyncEvent::MultipleHandhelds{}, "Multiple Pocklet handheld devices detected.", p0, "Device Error",
       "Multiple Pocklet handheld devices detected. Please connect only one device and try again."},
      {SyncEvent::FirmwareTooOld{1, 8},
       "The software on your Pocklet handheld must be updated to version 1.9 before you can use this program.", p0,
       "Pocklet Sync",
       "The software on your Pocklet handheld (version 1.8) must be updated to version 1.9 before you can use this "
       "program."},
      {SyncEvent::FirmwareTooNew{2, 0}, "The software on your Pocklet handheld is newer than this program supports.",
       p0, "Pocklet Sync",
       "Your Pocklet handheld is running software version 2.0, which is newer than this program supports."},
      {SyncEvent::Timeout{}, h0, "Timeout while connecting to server. Check your internet connection and try again.",
       "Network Error", "Timeout while connecting to server.\nCheck your internet connection and try again."},
      {SyncEvent::LoginFailed{253}, h0, p0, "Login Error", "This user account is already logged on."},
      {SyncEvent::LoginFailed{254}, h0, p0, "Login Failed",
       "The user name and/or password you are trying to login with is incorrect.\n\nPlease check that they match "
       "those you provided when registering."},
      {SyncEvent::LoginFailed{255}, h0, p0, "Error", "An error occurred during logon."},
      {SyncEvent::LoginFailed{7}, h0, p0, "Error", "An error occurred during logon."},
      {SyncEvent::DownloadFailed{}, h0, "Failed to download character from server.", "Error",
       "An error occurred while downloading data from server."},
      {SyncEvent::AlreadyInProgress{}, h0, "Sync already in progress.", "Error",
       "Sync is already in progress. Wait for the current sync to finish."},
      {SyncEvent::Message{"Failed to start game: no such file"}, h0, "An error occurred.", "Error",
       "Failed to start game: no such file"},
      // A helper that failed to start for a cause the installation is to blame for.
      {SyncEvent::HelperFailedToStart{}, h0, p0, "Pocklet Sync",
       "A component of Pocklet Sync (the device helper) could not be started.\n\nThis is an installation problem, "
       "not a device problem \u2014 reinstalling the application usually fixes it."},
      // One that could not be armed because no administrator prompt can be shown: what the log
      // says, the cause and both ways out.
      {SyncEvent::HelperFailedToStart{"no polkit authentication agent runs in this session",
                                      "chown root:root '/opt/pt/pocklet-device-helper' && chmod 4755 "
                                      "'/opt/pt/pocklet-device-helper'"},
       h0, p0, "Pocklet Sync",
       "Pocklet Sync's device helper needs an administrator's permission once, and no password prompt can be shown "
       "here: no polkit authentication agent runs in this session.\n\nArm it by hand as root:\nchown root:root "
       "'/opt/pt/pocklet-device-helper' && chmod 4755 '/opt/pt/pocklet-device-helper'\nor set "
       "POCKLET_DEVICE_HELPER=0 to reach the emulator without the helper."},
      {SyncEvent::HelperPackagedIncorrectly{}, h0, p0, "Pocklet Sync",
       "This copy of Pocklet Sync was packaged or installed incorrectly: its privileged device helper is not "
       "installed set-user-ID root, or its files are damaged, so Linux will not let it run.\n\nThis cannot be "
       "fixed from inside the app \u2014 the Pocklet Sync package needs to be reinstalled."},
  };
  for (const auto& c : cases) {
    // Names the event in a failure message, since every row fails on the same source lines.
    SCOPED_TRACE(pocklet_sync::describe(c.event));
    SyncView v = idle();
    // Turns on what a run may have left open, so the check below proves that the error cleared it.
    // show_ejected_note is not set here: for that one the check shows only that an error does not
    // open it.
    v.show_signin = v.show_attached_note = v.game_running = v.saving = true;
    EXPECT_FALSE(apply_event(v, c.event));
    EXPECT_EQ(v.handheld_text, c.handheld);
    EXPECT_EQ(v.planet_text, c.planet);
    // An assertion, not an expectation, because the next lines read through the optional.
    ASSERT_TRUE(v.error_modal);
    EXPECT_EQ(v.error_modal->first, c.title);
    EXPECT_EQ(v.error_modal->second, c.message);
    // One check for all the flags: a single one still true fails the row. play_enabled was true
    // after the reset to idle, so the error itself must have turned it off.
    EXPECT_FALSE(v.show_signin || v.show_attached_note || v.show_ejected_note || v.game_running || v.saving ||
                 v.play_enabled);
    EXPECT_EQ(v.phase, ViewPhase::Error);
  }
}

TEST(ViewStateTest, PermissionTextOnLinuxNamesDevicePermissionsInsteadOfSystemSettings) {
  SyncView v = idle();
  apply_event(v, SyncEvent::HandheldBlocked{});
  EXPECT_EQ(v.handheld_text, "Pocklet handheld detected, but access was blocked.");
  EXPECT_EQ(v.error_modal->first, "Permission Required");
  // The text must not contain these words at all; find returns npos when they are absent.
  EXPECT_EQ(v.error_modal->second.find("System Settings"), std::string::npos);
  // It names the udev rule the install holds; the install copies share/ of the sources as it is.
  const std::string rule = "share/udev/rules.d/70-pocklet.rules";
  EXPECT_NE(v.error_modal->second.find("udev rule " + rule + " of the install folder"), std::string::npos);
  // Ties the message to the source tree: renaming or moving the rule file without changing the
  // text fails here.
  EXPECT_TRUE(std::filesystem::is_regular_file(test_paths::source_dir() / rule));
}

// There is one error slot and no queue. The later event overwrites both the modal and the planet
// line, so the first failure's text is gone.
TEST(ViewStateTest, ASecondErrorReplacesTheModal) {
  SyncView v = idle();
  apply_event(v, SyncEvent::ConnectFailed{});
  apply_event(v, SyncEvent::Disconnected{});
  EXPECT_EQ(v.error_modal->second, "Disconnected from server.");
  EXPECT_EQ(v.planet_text, "Disconnected from server.");
}

// The events are applied to one view in the order of a run, and each check relies on what the
// earlier events left behind.
TEST(ViewStateTest, ARunFromPlayToSaveCompleteWalksThePhases) {
  SyncView v = idle();
  // Set before the run so that the end of the test can show that the reset keeps it.
  v.user_name = "quenby";
  begin_play(v);
  EXPECT_EQ(v.handheld_text, "Searching for handheld.");
  EXPECT_EQ(v.planet_text, "PLEASE WAIT");
  EXPECT_EQ(v.phase, ViewPhase::Searching);
  EXPECT_FALSE(v.play_enabled);

  apply_event(v, SyncEvent::WaitingForPermission{});
  EXPECT_EQ(v.handheld_text, "Waiting for permission to access the handheld\u2026");
  apply_event(v, SyncEvent::HandheldConnected{});
  EXPECT_EQ(v.phase, ViewPhase::Connected);
  apply_event(v, SyncEvent::ConfirmAttached{});
  EXPECT_TRUE(v.show_attached_note);
  // Index 3 becomes the name Zell, and the numbers 1 and 9 are joined into the version text 1.9.
  apply_event(v, SyncEvent::CharacterInfo{3, 1, 9});
  EXPECT_EQ(v.character_name, "Zell");
  EXPECT_EQ(v.version_text, "1.9");
  EXPECT_EQ(v.character_index, 3);
  EXPECT_EQ(views::status_caption(v), "Zell \u00B7 fw 1.9");
  apply_event(v, SyncEvent::CredentialsRequired{});
  // Asking for credentials also closes the note about leaving the handheld attached, so the form
  // does not open underneath it.
  EXPECT_FALSE(v.show_attached_note);
  EXPECT_TRUE(v.show_signin);
  // apply_event returns false for this progress report, but true for the events from Downloading
  // to SaveComplete below.
  EXPECT_FALSE(apply_event(v, SyncEvent::ServerProgress{60}));
  EXPECT_EQ(v.server_progress, 60);
  apply_event(v, SyncEvent::GameStarted{});
  EXPECT_TRUE(v.game_running);
  EXPECT_EQ(v.planet_text, "Connected to Planet Osta.");
  EXPECT_TRUE(apply_event(v, SyncEvent::Downloading{}));
  // Downloading ends the game state and starts the saving state in one step, so the two flags are
  // not left on together.
  EXPECT_FALSE(v.game_running);
  EXPECT_TRUE(v.saving);
  EXPECT_EQ(v.phase, ViewPhase::Syncing);
  EXPECT_TRUE(apply_event(v, SyncEvent::HandheldProgress{40}));
  EXPECT_TRUE(apply_event(v, SyncEvent::SaveComplete{}));
  EXPECT_FALSE(v.saving);
  EXPECT_TRUE(v.show_ejected_note);
  // The last progress reported was 40, so SaveComplete itself must fill the bar to 100.
  EXPECT_EQ(v.handheld_progress, 100);

  // The reset is selective: what was read from the handheld is forgotten, while the character
  // index and the user name stay for the next run.
  reset_to_idle(v);
  EXPECT_EQ(v.character_name, std::nullopt);
  EXPECT_EQ(v.version_text, std::nullopt);
  EXPECT_EQ(v.character_index, 3);  // the theme keeps the character's colours
  EXPECT_EQ(v.user_name, "quenby");
  EXPECT_TRUE(v.play_enabled);
  EXPECT_EQ(v.phase, ViewPhase::Ready);
}

// A download an earlier run kept is written right after the read: quitting asks first only
// while it is being written.
TEST(ViewStateTest, AKeptDownloadWrittenBeforeTheUploadCountsAsSavingUntilTheReadIsDone) {
  // Saving begins here during the read, not after a game. HandheldReadDone has to clear the flag,
  // because no SaveComplete comes at this point of the run.
  SyncView v = idle();
  begin_play(v);
  apply_event(v, SyncEvent::ReadingHandheld{});
  EXPECT_TRUE(apply_event(v, SyncEvent::SavingHandheld{}));
  EXPECT_TRUE(v.saving);
  EXPECT_EQ(v.handheld_text, "Saving data to Pocklet handheld device...");
  apply_event(v, SyncEvent::HandheldReadDone{});
  EXPECT_FALSE(v.saving);
  EXPECT_EQ(v.handheld_text, "Finished reading handheld data.");
}

// A kept download set aside is told once, in a notice of its own: the run goes on under it.
TEST(ViewStateTest, AKeptDownloadSetAsideIsANoticeThatLeavesTheRunAlone) {
  SyncView v = idle();
  begin_play(v);
  apply_event(v, SyncEvent::ReadingHandheld{});
  // Copied after the read has begun, so the comparisons below measure the effect of the notice
  // event alone.
  const SyncView before = v;
  // The first value is the cause, placed after the colon in the message; the second is the path
  // the file was moved to.
  apply_event(v, SyncEvent::KeptDownloadSetAside{"the character on the handheld has changed since it was uploaded",
                                                 "/state/sync/unsaved-download-0011223344556677.refused.bin"});
  ASSERT_TRUE(v.notice_modal);
  EXPECT_EQ(v.notice_modal->first, "Game Result Set Aside");
  EXPECT_EQ(v.notice_modal->second,
            "The game result kept from an earlier session was not written to this handheld: the character on the "
            "handheld has changed since it was uploaded.\n\nIt was moved aside to "
            "/state/sync/unsaved-download-0011223344556677.refused.bin and will not be tried again.");
  EXPECT_FALSE(v.error_modal);
  EXPECT_EQ(v.phase, before.phase);
  EXPECT_EQ(v.handheld_text, before.handheld_text);
  EXPECT_EQ(v.play_enabled, before.play_enabled);

  // An empty path selects the other ending, which says the file could not be moved. The new notice
  // also replaces the one already shown.
  apply_event(v, SyncEvent::KeptDownloadSetAside{"its file cannot be used (not a regular file)", ""});
  EXPECT_EQ(v.notice_modal->second,
            "The game result kept from an earlier session was not written to this handheld: its file cannot be used "
            "(not a regular file).\n\nIt could not be moved aside; the log file says why.");
  // A later error of the run does not take the notice away.
  apply_event(v, SyncEvent::ConnectFailed{});
  // Notice and error are separate fields, so both can be set at once. An error replaces only an
  // earlier error.
  EXPECT_TRUE(v.notice_modal);
  EXPECT_TRUE(v.error_modal);
}

// The caption is built from two optional parts. The separating dot appears only when both are
// known, and the fw prefix belongs to the version, so either part can stand alone and neither
// gives an empty string.
TEST(ViewStateTest, CaptionShowsWhatIsKnown) {
  SyncView v = idle();
  EXPECT_EQ(views::status_caption(v), "");
  v.character_name = "Jub";
  EXPECT_EQ(views::status_caption(v), "Jub");
  v.character_name.reset();
  v.version_text = "1.12";
  EXPECT_EQ(views::status_caption(v), "fw 1.12");
}

}  // namespace
}  // namespace pocklet_sync_gui
