// The application's frame loop without a display: Saved events keep save.toml current,
// held keys become the button word (none while a text field has focus), the settings file is
// written at close only when this window changed something, and a thread that ended on its
// own sends the window back to the library with a toast.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "headless.hpp"
#include "scratch/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AppLogic : public testing::Test {
 protected:
  AppLogic() {
    env_.set("POCKLET_TESSARINE_HOME", root_.path().string());
    env_.set("VREL2_USB_DIR", (root_.path() / "usb").string());
    env_.set("VREL2_IR_DIR", (root_.path() / "ir").string());
  }
  fs::path config_path() const { return root_.path() / "config" / "vrel2-desktop" / "config.toml"; }
  desktop::CliOptions play(std::string name) {
    desktop::CliOptions o;
    o.play = std::move(name);
    return o;
  }
  pocklet_test::ScratchDir root_{"vrel2-app"};
  pocklet_test::ScopedEnv env_;
};

TEST_F(AppLogic, SavedEventsKeepTheRecordCurrentAndKeysPressButtons) {
  desktop_test::Headless window(play("jub"));
  auto* session = window.app->session();
  ASSERT_NE(session, nullptr) << "--play with a character's name creates and opens a save";
  EXPECT_TRUE(window.app->playing());
  EXPECT_EQ(session->entry.meta.name, "jub");
  EXPECT_EQ(session->entry.meta.character, "Jub");
  EXPECT_EQ(window.title, "Vrel2 Desktop: jub");

  // Held keys of bound rows press their buttons; a focused text field takes the keyboard.
  window.held = {*desktop::key_from_name("Up"), *desktop::key_from_name("A"), *desktop::key_from_name("F1")};
  window.frame();
  EXPECT_EQ(session->buttons->load(), (1u << 0) | (1u << 12));
  window.held.clear();
  window.frame();
  EXPECT_EQ(session->buttons->load(), 0u);

  // A save on request: the record is written with the play time and has_snapshot.
  session->base_play_seconds = 100;  // as if the save had been played before
  session->send(core::EmuCommand::SaveNow);
  ASSERT_TRUE(window.frames_until([&] { return session->saved_at.has_value(); }));
  const auto record = desktop::read_save_toml(session->entry.dir);
  ASSERT_TRUE(record);
  EXPECT_GE(record->meta.play_seconds, 100u);
  EXPECT_LE(record->meta.play_seconds, 100u + 60u);
  EXPECT_TRUE(record->has_snapshot);
  EXPECT_GE(record->meta.last_played_unix, record->meta.created_unix);

  // Back to the library: the session ends with its final save, the lock is free again.
  const fs::path dir = session->entry.dir;
  window.app->apply_play_actions({{desktop::PlayAction::Kind::BackToLibrary}}, window.window);
  EXPECT_FALSE(window.app->playing());
  EXPECT_EQ(window.app->session(), nullptr);
  EXPECT_EQ(window.title, "Vrel2 Desktop");
  EXPECT_TRUE(desktop::SaveLock::acquire(dir));
  ASSERT_EQ(window.app->saves().size(), 1u);
  EXPECT_TRUE(window.app->saves().front().has_snapshot);
}

TEST_F(AppLogic, SettingsAreWrittenAtCloseOnlyWhenChanged) {
  {
    desktop_test::Headless window;
    window.frame();
    window.window.close = true;
    window.frame();
  }
  EXPECT_FALSE(fs::exists(config_path())) << "an unchanged window writes nothing";

  // Another window's settings on disk are not put back by a window that changed nothing.
  fs::create_directories(config_path().parent_path());
  {
    desktop_test::Headless window;
    std::ofstream(config_path()) << "[video]\ninteger_scaling = false\n";
    window.window.close = true;
    window.frame();
  }
  EXPECT_EQ(read(config_path()), "[video]\ninteger_scaling = false\n");

  // A change is written at once, and the whole state at close.
  {
    desktop_test::Headless window;
    EXPECT_FALSE(window.app->config().video.integer_scaling);
    window.app->apply_play_actions({{desktop::PlayAction::Kind::ToggleIntegerScaling}}, window.window);
    EXPECT_NE(read(config_path()).find("integer_scaling = true\n"), std::string::npos);
    window.app->bindings()[0].key = desktop::key_from_name("W");
    window.window.close = true;
    window.frame();
  }
  EXPECT_NE(read(config_path()).find("up = \"W\"\n"), std::string::npos) << read(config_path());
}

TEST_F(AppLogic, AThreadThatEndsOnItsOwnSendsTheWindowBackToTheLibrary) {
  desktop_test::Headless first(play("Garno"));
  ASSERT_NE(first.app->session(), nullptr);
  const fs::path dir = first.app->session()->entry.dir;
  first.app->leave_play_screen();
  std::ofstream(dir / "flash.bin", std::ios::binary | std::ios::trunc) << "short";

  testing::internal::CaptureStderr();
  desktop_test::Headless window(play("GARNO"));
  ASSERT_TRUE(window.frames_until([&] { return !window.app->playing(); }, 30s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Could not start the device: The flash is invalid because it is 5 bytes, but must be 2097152 "
                     "bytes\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("The emulator stopped unexpectedly\n"), std::string::npos) << err;
  ASSERT_FALSE(window.app->toasts().empty());
  EXPECT_EQ(window.app->toasts().back().text, "The emulator stopped unexpectedly");
  EXPECT_TRUE(window.app->toasts().back().error);
  EXPECT_EQ(window.app->saves().size(), 1u) << "GARNO opened the existing save, it made no second one";
}

}  // namespace
