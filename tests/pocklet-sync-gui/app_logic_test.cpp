// The sync window's frame logic with no display: events to state, clicks to commands, the
// quit rules, the size guard, minimising while the game runs, and the worker's shutdown.
#include "headless.hpp"

#include <gtest/gtest.h>

namespace pocklet_sync_gui::testing {
namespace {

using pocklet_sync::SyncCommand;
using pocklet_sync::SyncEvent;
using K = platform::gui::WindowCommand::Kind;

TEST(AppLogicTest, PlaySendsStartAndShowsTheSearch) {
  Headless h;
  h.frame();
  h.click(kPlay);
  const auto commands = h.worker->wait_for(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(is<SyncCommand::Start>(commands[0]));
  EXPECT_EQ(h.app->view().handheld_text, "Searching for handheld.");
  EXPECT_FALSE(h.app->view().play_enabled);
  // A disabled Play button ignores clicks.
  h.click(kPlay);
  EXPECT_EQ(h.worker->received().size(), 1u);
}

TEST(AppLogicTest, DrainStopsAfterEachEventThatMustBeSeenDrawn) {
  Headless h;
  h.frame();
  for (std::uint8_t p = 1; p <= 5; ++p) h.worker->send(SyncEvent::HandheldProgress{static_cast<std::uint8_t>(p * 10)});
  for (std::uint8_t p = 1; p <= 5; ++p) h.worker->send(SyncEvent::ServerProgress{static_cast<std::uint8_t>(p * 20)});
  for (int frame = 1; frame <= 4; ++frame) {
    h.frame();
    EXPECT_EQ(h.app->view().handheld_progress, frame * 10);
    EXPECT_EQ(h.app->view().server_progress, 0);
    EXPECT_EQ(h.last_repaint, 0.0);  // an applied event asks for the next frame at once,
    EXPECT_TRUE(h.content_changed);  // at the full cap even where animation frames are held back
  }
  h.frame();  // the fifth handheld step stops the drain again
  EXPECT_EQ(h.app->view().handheld_progress, 50);
  h.frame();  // all five server steps in one frame
  EXPECT_EQ(h.app->view().server_progress, 100);
  h.frame();  // nothing new: only the animation asks for the next frame
  EXPECT_EQ(h.last_repaint, 0.0);
  EXPECT_FALSE(h.content_changed);
}

TEST(AppLogicTest, HiddenWindowWakesTwiceASecond) {
  Headless h;
  h.window.minimized_flag = true;
  h.frame();
  EXPECT_EQ(h.last_repaint, 0.5);
  h.window.minimized_flag = false;
  h.window.occluded_flag = true;
  h.frame();
  EXPECT_EQ(h.last_repaint, 0.5);
  h.worker->send(SyncEvent::Connecting{});
  h.frame();
  EXPECT_EQ(h.last_repaint, 0.0);
}

TEST(AppLogicTest, CloseWhileIdleGoesThrough) {
  Headless h;
  h.frame();
  h.window.close = true;
  h.frame();
  EXPECT_EQ(h.window.count(K::CancelClose), 0u);
  EXPECT_FALSE(h.app->show_quit_confirm());
}

TEST(AppLogicTest, CloseWhileTheGameRunsAsksAndQuitAnywayLetsTheNextClosePass) {
  Headless h;
  h.worker->send(SyncEvent::GameStarted{});
  h.frame();
  h.click(kClose);  // the title strip's close button sends a close request
  ASSERT_EQ(h.window.count(K::Close), 1u);
  h.window.close = true;
  h.frame();
  EXPECT_EQ(h.window.count(K::CancelClose), 1u);
  EXPECT_TRUE(h.app->show_quit_confirm());
  h.frame();
  const auto quit_anyway = h.find("confirm_modal:Quit Pocklet Sync?", "accent:Quit anyway");
  ASSERT_TRUE(quit_anyway);
  h.click(*quit_anyway);
  EXPECT_TRUE(h.app->quit_confirmed());
  EXPECT_FALSE(h.app->show_quit_confirm());
  EXPECT_EQ(h.window.count(K::Close), 2u);
  h.window.close = true;
  h.frame();
  EXPECT_EQ(h.window.count(K::CancelClose), 1u);  // not held back again
}

TEST(AppLogicTest, DontQuitKeepsTheGameAndTheConfirmationEndsWhenSavingEnds) {
  Headless h;
  h.worker->send(SyncEvent::GameStarted{});
  h.frame();
  h.window.close = true;
  h.frame();
  h.frame();
  const auto dont = h.find("confirm_modal:Quit Pocklet Sync?", "primary:Don't quit");
  ASSERT_TRUE(dont);
  h.click(*dont);
  EXPECT_FALSE(h.app->show_quit_confirm());
  EXPECT_FALSE(h.app->quit_confirmed());

  h.window.close = true;
  h.frame();
  EXPECT_TRUE(h.app->show_quit_confirm());
  h.worker->send(SyncEvent::Downloading{});  // saving: the confirmation stays, with the saving text
  h.frame();
  EXPECT_TRUE(h.app->show_quit_confirm());
  h.worker->send(SyncEvent::SaveComplete{});
  h.frame();
  h.frame();
  EXPECT_FALSE(h.app->show_quit_confirm());
}

TEST(AppLogicTest, WindowIsSetUpOnceAndHeldAtItsSize) {
  Headless h;
  h.frame();
  ASSERT_GE(h.window.sent.size(), 4u);
  EXPECT_EQ(h.window.sent[0].kind, K::Resizable);
  EXPECT_FALSE(h.window.sent[0].flag);
  EXPECT_EQ(h.window.sent[1].kind, K::MinInnerSize);
  EXPECT_EQ(h.window.sent[2].kind, K::MaxInnerSize);
  EXPECT_EQ(h.window.sent[3].kind, K::TitlebarButtons);
  EXPECT_TRUE(h.window.sent[3].flag && h.window.sent[3].minimise && !h.window.sent[3].maximise);

  struct Case {
    ImVec2 size;
    bool maximized;
    std::vector<K> expected;
  };
  const std::vector<Case> cases = {
      {{481, 306}, false, {}},
      {{480, 304.6f}, false, {}},
      {{482, 306}, false, {K::InnerSize}},
      {{480, 303}, false, {K::InnerSize}},
      {{900, 700}, true, {K::Maximized, K::InnerSize}},
  };
  for (const auto& c : cases) {
    h.window.sent.clear();
    h.window.size = c.size;
    h.window.maximized_flag = c.maximized;
    h.frame();
    std::vector<K> kinds;
    for (const auto& s : h.window.sent) kinds.push_back(s.kind);
    EXPECT_EQ(kinds, c.expected) << c.size.x << "x" << c.size.y;
    for (const auto& s : h.window.sent) {
      if (s.kind == K::InnerSize) {
        EXPECT_TRUE(s.size.x == 480 && s.size.y == 306);
      }
      if (s.kind == K::Maximized) {
        EXPECT_FALSE(s.flag);
      }
    }
  }
}

TEST(AppLogicTest, GameStartMinimisesOnceAndItsEndRestoresAndFocuses) {
  for (bool wayland : {false, true}) {
    SCOPED_TRACE(wayland ? "wayland" : "x11");
    Headless h(wayland);
    h.worker->send(SyncEvent::GameStarted{});
    h.frame();
    h.worker->send(SyncEvent::Uploaded{});
    h.frame();
    h.worker->send(SyncEvent::Downloading{});
    h.frame();
    std::vector<std::pair<K, bool>> seen;
    for (const auto& s : h.window.sent)
      if (s.kind == K::Minimize || s.kind == K::Focus) seen.emplace_back(s.kind, s.flag);
    if (wayland) {
      EXPECT_TRUE(seen.empty());
    } else {
      EXPECT_EQ(seen, (std::vector<std::pair<K, bool>>{{K::Minimize, true}, {K::Minimize, false}, {K::Focus, false}}));
    }
  }
}

TEST(AppLogicTest, MinimiseButtonAndShortcutsGoThroughTheWindow) {
  Headless h;
  h.frame();
  h.click(kMinimise);
  EXPECT_EQ(h.window.count(K::Minimize), 1u);
  ImGui::GetIO().KeyCtrl = true;
  h.key(20);  // Ctrl+Q: quit through the close guard
  ImGui::GetIO().KeyCtrl = false;
  EXPECT_EQ(h.window.count(K::Close), 1u);
  h.key(58);  // F1: About
  EXPECT_TRUE(h.app->show_about());
  const auto ok = h.find("##pocklet_sync", "primary:OK");
  ASSERT_TRUE(ok);
  h.click(*ok);
  EXPECT_FALSE(h.app->show_about());
}

TEST(AppLogicTest, ModalsAnswerWithTheirCommands) {
  Headless h;
  h.worker->send(SyncEvent::ConfirmAttached{});
  h.frame();
  h.frame();
  // The backdrop keeps clicks from the Play button beneath.
  h.click(kPlay);
  auto ok = h.find("ok_modal:Pocklet Sync", "primary:OK");
  ASSERT_TRUE(ok);
  h.click(*ok);
  auto commands = h.worker->wait_for(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(is<SyncCommand::Continue>(commands[0]));
  EXPECT_FALSE(h.app->view().show_attached_note);

  h.worker->send(SyncEvent::LoginFailed{254});
  h.frame();
  h.frame();
  ok = h.find("ok_modal:Login Failed", "primary:OK");
  ASSERT_TRUE(ok);
  h.click(*ok);
  commands = h.worker->wait_for(2);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(is<SyncCommand::Cancel>(commands[1]));
  EXPECT_FALSE(h.app->view().error_modal);
  EXPECT_EQ(h.app->view().phase, ViewPhase::Ready);

  h.worker->send(SyncEvent::SaveComplete{});
  h.frame();
  h.frame();
  ok = h.find("ok_modal:Device Ejected", "primary:OK");
  ASSERT_TRUE(ok);
  h.click(*ok);
  EXPECT_FALSE(h.app->view().show_ejected_note);
  EXPECT_EQ(h.app->view().handheld_text, "Connect a Pocklet handheld, then press Play.");
  EXPECT_EQ(h.worker->received().size(), 2u);  // acknowledging the note sends nothing
}

// The notice of a kept download set aside only closes: the run it came in goes on.
TEST(AppLogicTest, TheSetAsideNoticeClosesAndSendsNothing) {
  Headless h;
  h.frame();
  h.click(kPlay);
  ASSERT_EQ(h.worker->wait_for(1).size(), 1u);  // Start
  h.worker->send(SyncEvent::KeptDownloadSetAside{"the handheld refuses the character", "/state/x.refused.bin"});
  h.frame();
  h.frame();
  auto ok = h.find("ok_modal:Game Result Set Aside", "primary:OK");
  ASSERT_TRUE(ok);
  h.click(*ok);
  h.frame();
  EXPECT_FALSE(h.app->view().notice_modal);
  EXPECT_EQ(h.app->view().phase, ViewPhase::Searching);
  EXPECT_EQ(h.worker->received().size(), 1u);
}

// A long unbroken word in an error (a path in the game's start failure) wraps inside the
// 300-point card instead of running out of it.
TEST(AppLogicTest, ErrorTextWrapsInsideTheCard) {
  Headless h;
  h.worker->send(SyncEvent::Message{"Failed to start game: /home/quenby/.local/share/Pocklet_Tessarine/Glimvale/"
                                    "glimvale-client-linux-x86_64/bin/glimvale: No such file or directory"});
  h.frame();
  h.frame();
  ASSERT_TRUE(h.app->view().error_modal);
  const auto text = gui_test::HeadlessFrames::textured_extent("ok_modal:" + h.app->view().error_modal->first);
  ASSERT_TRUE(text);
  EXPECT_GE(text->first, 240.0f - 150 - 1) << "text left of the card";  // 1: the outline's smoothed edge
  EXPECT_LE(text->second, 240.0f + 150 + 1) << "text right of the card";
}

TEST(AppLogicTest, TheFocusedModalButtonIsPressedWithTheKeyboard) {
  Headless h;
  h.worker->send(SyncEvent::ConfirmAttached{});
  h.frame();
  h.frame();
  h.key(44);  // Space: the modal's only button holds the keyboard focus
  const auto commands = h.worker->wait_for(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(is<SyncCommand::Continue>(commands[0]));
}

TEST(AppLogicTest, EnterInThePasswordFieldSubmitsAndTheFormKeepsItsTexts) {
  Headless h;
  h.worker->send(SyncEvent::CredentialsRequired{});
  h.frame();
  h.frame();
  const auto user = h.find("##pocklet_sync", "##field:Username");
  ASSERT_TRUE(user);
  h.click(*user);
  h.type("quenby");
  h.key(40);  // Enter in the user-name field does not submit
  EXPECT_TRUE(h.app->view().show_signin);
  const auto password = h.find("##pocklet_sync", "##field:Password");
  ASSERT_TRUE(password);
  h.click(*password);
  h.type("s3cret");
  h.key(40);
  const auto commands = h.worker->wait_for(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], (SyncCommand{SyncCommand::Credentials{"quenby", "s3cret"}}));
  EXPECT_FALSE(h.app->view().show_signin);
  EXPECT_EQ(h.app->view().user_name, "quenby");
  EXPECT_EQ(h.app->view().password, "s3cret");
}

TEST(AppLogicTest, TheFormOpensWithUsernameFocusedAndTabMovesToPassword) {
  Headless h;
  h.worker->send(SyncEvent::CredentialsRequired{});
  h.frame();
  h.frame();
  h.type("alice");  // no click: the Username field has the focus
  h.key(43);        // Tab
  h.type("s3cret");
  h.key(40);  // Enter in the password field submits
  const auto commands = h.worker->wait_for(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], (SyncCommand{SyncCommand::Credentials{"alice", "s3cret"}}));
}

TEST(AppLogicTest, CancelInTheFormSendsCancelAndGoesIdle) {
  Headless h;
  h.worker->send(SyncEvent::CredentialsRequired{});
  h.frame();
  h.frame();
  const auto cancel = h.find("##pocklet_sync", "accent:Cancel");
  ASSERT_TRUE(cancel);
  h.click(*cancel);
  const auto commands = h.worker->wait_for(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(is<SyncCommand::Cancel>(commands[0]));
  EXPECT_FALSE(h.app->view().show_signin);
  EXPECT_TRUE(h.app->view().play_enabled);
}

TEST(AppLogicTest, DragReleaseIsAddedOnceAtTheLatestPointerPosition) {
  Headless h;
  using R = platform::gui::RawInputEvent;
  std::vector<R> none{R{}};
  h.app->arm_release_pointer_once();
  h.app->raw_input_hook(none);
  EXPECT_EQ(none.size(), 1u);  // no pointer event: try again next frame
  EXPECT_TRUE(h.app->release_pointer_once());

  std::vector<R> events{R{R::Kind::PointerMoved, {10, 10}}, R{R::Kind::PointerMoved, {30, 12}}, R{}};
  h.app->raw_input_hook(events);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].kind, R::Kind::PointerButton);
  EXPECT_FALSE(events[3].pressed);
  EXPECT_EQ(events[3].button, 0);
  EXPECT_EQ(events[3].pos.x, 30);
  EXPECT_FALSE(h.app->release_pointer_once());
  h.app->raw_input_hook(events);
  EXPECT_EQ(events.size(), 4u);
}

TEST(AppLogicTest, DraggingTheTitleStripStartsOneWindowDragAndArmsTheRelease) {
  Headless h;
  ImGuiIO& io = ImGui::GetIO();
  h.frame();
  h.click(ImVec2(100, 10));  // a click without travel
  EXPECT_EQ(h.window.count(K::StartDrag), 0u);
  EXPECT_FALSE(h.app->release_pointer_once());

  io.MousePos = ImVec2(100, 10);
  h.frame();
  io.MouseDown[0] = true;
  h.frame();
  for (float x = 104; x <= 140; x += 4) {
    io.MousePos = ImVec2(x, 12);
    h.frame();
  }
  io.MouseDown[0] = false;
  h.frame();
  ASSERT_EQ(h.window.count(K::StartDrag), 1u);
  const auto drag = *h.window.first(K::StartDrag);
  EXPECT_EQ(drag.size.x, 100);  // from where the button went down
  EXPECT_EQ(drag.size.y, 10);
  EXPECT_TRUE(h.app->release_pointer_once());
}

// The toolkit samples the pointer when a frame starts; a frame that begins late sees the press
// where the pointer has already moved to. The drag starts from the press event's own place.
TEST(AppLogicTest, TheWindowDragStartsWhereThePressEventHappenedNotWhereTheFrameSawIt) {
  Headless h;
  using R = platform::gui::RawInputEvent;
  ImGuiIO& io = ImGui::GetIO();
  h.frame();
  std::vector<R> press{R{R::Kind::PointerButton, {100, 10}, 0, true}};
  h.app->raw_input_hook(press);
  io.MousePos = ImVec2(110, 15);  // one step further by the time the frame runs
  io.MouseDown[0] = true;
  h.frame();
  for (float x = 114; x <= 140; x += 4) {
    io.MousePos = ImVec2(x, 16);
    h.frame();
  }
  io.MouseDown[0] = false;
  h.frame();
  ASSERT_EQ(h.window.count(K::StartDrag), 1u);
  const auto drag = *h.window.first(K::StartDrag);
  EXPECT_EQ(drag.size.x, 100);
  EXPECT_EQ(drag.size.y, 10);
}

TEST(AppLogicTest, DroppingTheApplicationStopsAndJoinsTheWorker) {
  auto h = std::make_unique<Headless>();
  h->frame();
  auto worker = h->worker;
  h->app.reset();
  EXPECT_TRUE(worker->ended);
  const auto commands = worker->received();
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(is<SyncCommand::Quit>(commands.back()));
}

}  // namespace
}  // namespace pocklet_sync_gui::testing
