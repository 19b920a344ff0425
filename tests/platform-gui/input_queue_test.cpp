// The input queue without a window: which transitions each frame sees when many arrive between
// two frames, and what the toolkit makes of them (a bare toolkit context, no backend).
#include "platform/gui/input_queue.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <vector>

namespace platform::gui {
namespace {

constexpr int kQ = 20, kH = 11, kTab = 43, kEnter = 40, kLeftCtrl = 224, kA = 4;

InputEvent key(int code, bool down) {
  InputEvent e;
  e.kind = InputEvent::Kind::Key;
  e.code = code;
  e.down = down;
  return e;
}
InputEvent mods(unsigned m) {
  InputEvent e;
  e.kind = InputEvent::Kind::Modifiers;
  e.modifiers = m;
  return e;
}
InputEvent button(int b, bool down, ImVec2 pos) {
  InputEvent e;
  e.kind = InputEvent::Kind::MouseButton;
  e.code = b;
  e.down = down;
  e.pos = pos;
  return e;
}
InputEvent move(ImVec2 pos) {
  InputEvent e;
  e.kind = InputEvent::Kind::MouseMove;
  e.pos = pos;
  return e;
}
InputEvent left() {
  InputEvent e;
  e.kind = InputEvent::Kind::PointerLeft;
  return e;
}
InputEvent text(std::string t) {
  InputEvent e;
  e.kind = InputEvent::Kind::Text;
  e.text = std::move(t);
  return e;
}
// A chord as the window system reports it: modifier down, key down, key up, modifier up.
void ctrl_tap(InputQueue& q, int code) {
  q.push(mods(kModCtrl));
  q.push(key(kLeftCtrl, true));
  q.push(key(code, true));
  q.push(key(code, false));
  q.push(mods(0));
  q.push(key(kLeftCtrl, false));
}

// One line per frame: the keys down (by code), "C" when Ctrl is held, buttons down, text.
std::string frame_line(const InputState& s) {
  std::string line;
  for (int k : {kA, kH, kQ, kEnter, kTab, kLeftCtrl})
    if (s.keys[k]) line += "k" + std::to_string(k) + " ";
  if (s.modifiers & kModCtrl) line += "C ";
  for (int b = 0; b < kInputButtonCount; ++b)
    if (s.buttons[b]) line += "b" + std::to_string(b) + " ";
  if (s.pointer) line += "@" + std::to_string(static_cast<int>(s.pointer->x)) + " ";
  if (!s.text.empty()) line += "'" + s.text + "'";
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}
std::vector<std::string> drain(InputQueue& q, bool text_field = false) {
  std::vector<std::string> frames;
  do frames.push_back(frame_line(q.next_frame(text_field)));
  while (q.pending() && frames.size() < 100);
  return frames;
}

TEST(InputQueueTest, EachFrameSeesOneTransitionPerKeyButtonAndModifier) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    bool text_field;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {"a tap between two frames is a press, then a release", {key(kTab, true), key(kTab, false)}, false,
       {"k43", ""}},
      {"two taps of one key are two presses", {key(kTab, true), key(kTab, false), key(kTab, true), key(kTab, false)},
       false, {"k43", "", "k43", ""}},
      {"different keys share a frame", {key(kQ, true), key(kH, true), key(kQ, false), key(kH, false)}, false,
       {"k11 k20", ""}},
      {"a repeated press without release changes nothing", {key(kEnter, true), key(kEnter, true)}, false, {"k40"}},
      {"a click is a press at its place, then a release",
       {move({30, 0}), button(0, true, {30, 0}), button(0, false, {30, 0})}, false, {"b0 @30", "@30"}},
      {"a move after a press waits for the next frame",
       {button(0, true, {10, 0}), move({50, 0}), move({60, 0}), button(0, false, {60, 0})}, false,
       {"b0 @10", "b0 @60", "@60"}},
      {"a pointer that left the window is nowhere", {move({30, 0}), left()}, false, {""}},
      {"a drag goes on outside the window",
       {button(0, true, {5, 0}), left(), move({-20, 0}), button(0, false, {-20, 0})}, false,
       {"b0 @5", "b0 @-20", "@-20"}},
      {"text follows a key change in its frame outside text fields; the release waits",
       {key(kA, true), text("a"), key(kA, false)}, false, {"k4 'a'", ""}},
      {"in a text field, text and key changes take turns",
       {text("ab"), key(kTab, true), key(kTab, false), text("c")}, true, {"'ab'", "k43", "", "'c'"}},
  };
  for (const auto& c : cases) {
    InputQueue q;
    for (const auto& e : c.events) q.push(e);
    EXPECT_EQ(drain(q, c.text_field), c.frames) << c.name;
  }
}

TEST(InputQueueTest, ACtrlChordShorterThanAFrameHoldsCtrlWhileItsKeyIsDown) {
  InputQueue q;
  ctrl_tap(q, kQ);
  EXPECT_EQ(drain(q), (std::vector<std::string>{"k20 k224 C", ""}));
}

// Shortcuts and modified clicks read the press with the frame's modifiers, so a modifier change
// that came after a press waits for the next frame. Each case starts from a frame that took
// `before`; `burst` then arrives before the next frame.
TEST(InputQueueTest, APressIsSeenWithTheModifiersHeldWhenItHappened) {
  struct Case {
    const char* name;
    std::vector<InputEvent> before, burst;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {"Ctrl let go right after a Q tap", {mods(kModCtrl), key(kLeftCtrl, true)},
       {key(kQ, true), mods(0), key(kLeftCtrl, false), key(kQ, false)}, {"k20 k224 C", ""}},
      {"Ctrl let go right after a click", {mods(kModCtrl), key(kLeftCtrl, true)},
       {button(0, true, {7, 0}), mods(0), key(kLeftCtrl, false), button(0, false, {7, 0})},
       {"k224 C b0 @7", "@7"}},
      {"Ctrl pressed right after a Q tap", {},
       {key(kQ, true), mods(kModCtrl), key(kLeftCtrl, true), key(kQ, false)}, {"k20", "k224 C"}},
      // Two zero-gap Ctrl+Q chords in the window system's order (Ctrl up before Q up), with
      // Ctrl reported held again at the first Q release as a stale modifier state does.
      {"chords whose modifier state flickers", {},
       {mods(kModCtrl), key(kLeftCtrl, true), key(kQ, true), mods(0), key(kLeftCtrl, false), mods(kModCtrl),
        key(kQ, false), key(kLeftCtrl, true), key(kQ, true), mods(0), key(kLeftCtrl, false), key(kQ, false)},
       {"k20 k224 C", "k20", "k224 C", "k20 k224 C", ""}},
  };
  for (const auto& c : cases) {
    InputQueue q;
    for (const auto& e : c.before) q.push(e);
    q.next_frame(false);
    for (const auto& e : c.burst) q.push(e);
    EXPECT_EQ(drain(q), c.frames) << c.name;
  }
}

TEST(InputQueueTest, LosingTheFocusReleasesWhatIsHeld) {
  InputQueue q;
  q.push(mods(kModCtrl));
  q.push(key(kLeftCtrl, true));
  q.push(button(0, true, {5, 5}));
  EXPECT_EQ(frame_line(q.next_frame(false)), "k224 C b0 @5");
  InputEvent release;
  release.kind = InputEvent::Kind::Release;
  q.push(release);
  EXPECT_EQ(frame_line(q.next_frame(false)), "@5");
  EXPECT_FALSE(q.pending());
}

// Through the toolkit: 20 taps and 20 clicks that all arrived between two frames each count.
TEST(InputQueueTest, TheToolkitCountsEveryTapAndClickThatArrivedBetweenTwoFrames) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(200, 100);
  io.DeltaTime = 1.0f / 60.0f;
  io.KeyMap[ImGuiKey_Tab] = kTab;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

  InputQueue q;
  for (int i = 0; i < 20; ++i) {
    ctrl_tap(q, kQ);
    q.push(key(kTab, true));
    q.push(key(kTab, false));
    q.push(button(0, true, {20, 20}));
    q.push(button(0, false, {20, 20}));
  }
  int ctrl_q = 0, tabs = 0, clicks = 0, frames = 0;
  while (frames < 500) {
    apply_input(q.next_frame(false), 1.0f, io);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(200, 100));
    ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorScreenPos(ImVec2(10, 10));
    if (ImGui::Button("b", ImVec2(40, 30))) ++clicks;
    if (io.KeyCtrl && ImGui::IsKeyPressed(kQ, false)) ++ctrl_q;
    if (ImGui::IsKeyPressed(kTab, false)) ++tabs;
    ImGui::End();
    ImGui::Render();
    ++frames;
    if (!q.pending()) break;
  }
  ImGui::DestroyContext(ctx);
  EXPECT_EQ(ctrl_q, 20);
  EXPECT_EQ(tabs, 20);
  EXPECT_EQ(clicks, 20);
  EXPECT_LT(frames, 500);
}

}  // namespace
}  // namespace platform::gui
