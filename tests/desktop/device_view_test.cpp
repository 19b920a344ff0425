// The play screen's pieces: the device's scale and layout figures, the on-screen button table,
// the speckles, the hover and wake-up texts; then the device view and the top bar drawn over a
// bare toolkit context with the real fonts, driven by the pointer as a user would: a press on
// a button holds its bit until release, also after dragging off, a held key lights a button
// without setting a mouse bit, and each control of the bar appends its action.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <limits>
#include <set>

#include "desktop/device_view.hpp"
#include "desktop/play_screen.hpp"
#include "desktop/top_bar.hpp"
#include "screen_harness.hpp"

namespace {

using namespace desktop;
using namespace std::chrono_literals;

// The size is worked back from the scale: 98 by 67 device pixels plus margins of 352 and 144
// points. For s = 3 that is 646 by 345; one point less on either axis leaves the quotient just
// under 3, so whole-number scaling drops to 2. At s = 1 the drop is stopped by the lower limit of
// 1.
TEST(DeviceScale, FitsTheAreaByTheSmallerAxis) {
  for (int s = 1; s <= 8; ++s) {
    const ImVec2 exact{98.0f * s + 352, 67.0f * s + 144};
    EXPECT_EQ(device_scale(exact, true), s) << s;
    EXPECT_EQ(device_scale({exact.x - 1, exact.y}, true), std::max(s - 1, 1)) << s;
    EXPECT_EQ(device_scale({exact.x, exact.y - 1}, true), std::max(s - 1, 1)) << s;
  }
  // The width decides here: (500 - 352) / 98 is about 1.51, while (300 - 144) / 67 is about 2.33.
  EXPECT_NEAR(device_scale({500, 300}, false), 148.0f / 98.0f, 1e-5) << "not rounded down to 1";
  EXPECT_EQ(device_scale({100, 100}, true), 1) << "too small: at least one point per pixel";
  // Both quotients are negative in so small an area. The lower limit depends on the mode: 1 with
  // whole-number scaling, 0.5 without it.
  EXPECT_EQ(device_scale({100, 100}, false), 0.5f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With the width not a number, the height alone decides and gives 3. When both axes are lost,
  // the lower limit applies, so the result is a usable number in either case.
  EXPECT_EQ(device_scale({nan, 67.0f * 3 + 144}, true), 3) << "a scale that is not a number loses";
  EXPECT_EQ(device_scale({nan, nan}, true), 1);

  // Fullscreen leaves out the margins around the device: 800 / 98 is about 8.16 and 500 / 67 about
  // 7.46, so the height decides and 7 is the whole scale.
  EXPECT_EQ(fullscreen_scale({800, 500}, true), 7);
  EXPECT_NEAR(fullscreen_scale({800, 500}, false), 500.0f / 67.0f, 1e-5);
  // At scale 7 the screen is 98 * 7 = 686 by 67 * 7 = 469 points, centred with 57 points left over
  // at each side and 15.5 above and below.
  const Rect full = fullscreen_lcd_rect({{0, 0}, {800, 500}}, true);
  EXPECT_FLOAT_EQ(full.min.x, (800 - 686) / 2.0f);
  EXPECT_FLOAT_EQ(full.min.y, (500 - 469) / 2.0f);
  EXPECT_FLOAT_EQ(full.width(), 686);
}

TEST(DeviceLayout, BodyScreenPadAndButtons) {
  // The area that fits scale 4 exactly, placed off the origin: 14 points around the body.
  const Rect area{{10, 40}, {10 + 98 * 4 + 352, 40 + 67 * 4 + 144}};
  // The area measures 744 by 412 and the body 716 by 384, which leaves 28 points on each axis,
  // split evenly. With the origin at 10, 40, a layout that forgot to add the area's corner would
  // fail here.
  const DeviceLayout l = device_layout(area, true);
  EXPECT_EQ(l.scale, 4);
  EXPECT_FLOAT_EQ(l.body.min.x, area.min.x + 14);
  EXPECT_FLOAT_EQ(l.body.min.y, area.min.y + 14);
  EXPECT_FLOAT_EQ(l.body.width(), 98 * 4 + 324);
  EXPECT_FLOAT_EQ(l.body.height(), 67 * 4 + 116);
  // The screen is centred across the body, as 162 + 392 + 162 = 716, but not down it: 38 points
  // lie above it and 78 below.
  EXPECT_FLOAT_EQ(l.lcd.min.y, l.body.min.y + 38);
  EXPECT_FLOAT_EQ(l.lcd.min.x, l.body.min.x + 162);
  EXPECT_FLOAT_EQ(l.lcd.width(), 392);
  EXPECT_FLOAT_EQ(l.lcd.height(), 268);
  EXPECT_FLOAT_EQ(l.dpad.x, l.lcd.min.x - 95);
  // 134 is half the screen's height of 268, so the pad is level with the screen's middle and the
  // action button sits 16 points lower.
  EXPECT_FLOAT_EQ(l.dpad.y, l.lcd.min.y + 134);
  EXPECT_FLOAT_EQ(l.action.x, l.lcd.max.x + 95);
  EXPECT_FLOAT_EQ(l.action.y, l.lcd.min.y + 134 + 16);

  // One expected button, given by its centre and size rather than its corners. Rows are matched by
  // index, so their order has to follow that of on_screen_buttons.
  struct Row {
    std::string_view label;
    float cx, cy, w, h;
    std::uint8_t bit;
    int radius;
  };
  const Rect L = l.lcd;
  const float mx = (L.min.x + L.max.x) / 2;
  const Row rows[] = {
      {"D-pad up", l.dpad.x, l.dpad.y - 34, 34, 34, 0, 8},
      {"D-pad down", l.dpad.x, l.dpad.y + 34, 34, 34, 1, 8},
      {"D-pad left", l.dpad.x - 34, l.dpad.y, 34, 34, 2, 8},
      {"D-pad right", l.dpad.x + 34, l.dpad.y, 34, 34, 3, 8},
      {"Screen top-left", L.min.x - 29, L.min.y + 9, 22, 22, 8, 11},
      {"Screen bottom-left", L.min.x - 29, L.max.y - 9, 22, 22, 10, 11},
      {"Screen top-right", L.max.x + 29, L.min.y + 9, 22, 22, 9, 11},
      {"Screen bottom-right", L.max.x + 29, L.max.y - 9, 22, 22, 11, 11},
      {"Menu", L.max.x + 95, L.min.y + 13, 58, 26, 5, 13},
      {"Action", l.action.x, l.action.y, 54, 54, 12, 27},
      {"Power", mx - 55, L.max.y + 45, 72, 26, 4, 13},
      {"Mute", mx + 55, L.max.y + 45, 72, 26, 13, 13},
  };
  const auto buttons = on_screen_buttons(l);
  std::set<int> bits;
  // The count comes from the buttons, not from the rows, so a button added to the layout needs its
  // row in the table at the same place.
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const OnScreenButton& b = buttons[i];
    const Row& want = rows[i];
    EXPECT_EQ(b.label, want.label) << i;
    EXPECT_FLOAT_EQ((b.rect.min.x + b.rect.max.x) / 2, want.cx) << want.label;
    EXPECT_FLOAT_EQ((b.rect.min.y + b.rect.max.y) / 2, want.cy) << want.label;
    EXPECT_FLOAT_EQ(b.rect.width(), want.w) << want.label;
    EXPECT_FLOAT_EQ(b.rect.height(), want.h) << want.label;
    EXPECT_EQ(b.button, want.bit) << want.label;
    EXPECT_EQ(button_corner_radius(b), want.radius) << want.label;
    bits.insert(b.button);
  }
  // Bits 6 and 7 have no button on the screen. Twelve different bits from twelve buttons also
  // prove that no two buttons share one.
  EXPECT_FALSE(bits.contains(6));
  EXPECT_FALSE(bits.contains(7));
  EXPECT_EQ(bits.size(), 12u);
}

TEST(DeviceLayout, SpecklesDependOnlyOnTheBody) {
  const Rect body{{100, 50}, {100 + 716, 50 + 384}};
  const auto first = body_speckles(body);
  const auto again = body_speckles(body);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].x, again[i].x);
    EXPECT_EQ(first[i].y, again[i].y);
  }
  // Positions are cut to whole points before they are counted, so speckles that fall within the
  // same point count once.
  std::set<std::pair<int, int>> distinct;
  for (const ImVec2 p : first) {
    EXPECT_GE(p.x, body.min.x);
    EXPECT_LT(p.x, body.max.x);
    EXPECT_GE(p.y, body.min.y);
    EXPECT_LT(p.y, body.max.y);
    distinct.insert({static_cast<int>(p.x), static_cast<int>(p.y)});
  }
  EXPECT_GT(distinct.size(), 100u) << "scattered, not piled up";
  // j = 0: t = 194; the square's corner is the body's corner plus the two fractions.
  const float u = std::fabs(43758.547f * std::sin(1.7f * 194 + 0.3f) - std::trunc(43758.547f * std::sin(1.7f * 194 + 0.3f)));
  // The fraction u lies in [0, 1), so the speckle starts inside the body. It has to be worked out
  // in float: near 330 a float steps by about 0.00003, which the factor 43758 stretches to more
  // than 1, so the same formula in double can give quite another fraction.
  EXPECT_FLOAT_EQ(first[0].x, body.min.x + u * body.width());
}

TEST(DeviceTexts, HoverTextsAndTheWakeUpHint) {
  Bindings bindings = default_bindings();
  // The texts below pick buttons by their place in this table: 0 is D-pad up, 9 is Action and 10
  // is Power.
  const auto buttons = on_screen_buttons(device_layout({{0, 0}, {800, 500}}, true));
  EXPECT_EQ(button_hover_text(buttons[0], bindings), "D-pad up: Up");
  EXPECT_EQ(button_hover_text(buttons[9], bindings), "Action: A");
  EXPECT_EQ(power_hint_text(bindings), "POWER (" + std::string(key_name(*bound_key(bindings, 4))) + ") wakes the device.");

  // Button 4 is Power. Its row stays in the list and loses just the key, so the hint leaves out
  // the brackets and the hover text says that no key is bound.
  for (auto& b : bindings)
    if (b.button == 4) b.key.reset();
  EXPECT_EQ(power_hint_text(bindings), "POWER wakes the device.");
  EXPECT_EQ(button_hover_text(buttons[10], bindings), "Power: no key bound");

  // Two rows of the same button: the earlier one decides.
  bindings.push_back({"Extra up", "extra_up", key_from_name("W"), 0});
  EXPECT_EQ(button_hover_text(buttons[0], bindings), "D-pad up: Up");
  bindings.insert(bindings.begin(), {"First up", "first_up", key_from_name("I"), 0});
  EXPECT_EQ(button_hover_text(buttons[0], bindings), "D-pad up: I");

  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  // Without a starting time there is nothing to wait for, so no hint is due.
  EXPECT_FALSE(power_hint_due(std::nullopt, t0));
  EXPECT_FALSE(power_hint_due(t0, t0 + 3s)) << "more than three seconds, strictly";
  EXPECT_TRUE(power_hint_due(t0, t0 + 3s + 1ms));

  // The sizes are 98 * 3 = 294 and 67 * 3 = 201. The literal is split before 201 because a hex
  // escape takes in every hex digit after it, and \x97201 would be read as a single escape.
  EXPECT_EQ(screen_size_label(3), "3\xC3\x97  (294\xC3\x97" "201)");
  EXPECT_EQ(screen_size_label(8), "8\xC3\x97  (784\xC3\x97" "536)");
}

// The play screen in a bare context: one frame per call, the pointer and keys set by hand.
class PlayScreenUi : public testing::Test {
 protected:
  // The view keeps a pointer to bindings_, not a copy, so the bindings must stay in place for as
  // long as frames are drawn.
  PlayScreenUi() {
    view_.bar.name = "Jub";
    view_.bar.accent = character_accent("Jub");
    view_.device.bindings = &bindings_;
  }
  PlayFrame frame() {
    PlayFrame out;
    harness_.frame([&] { out = play_screen(harness_.ctx(), view_); });
    return out;
  }
  // The device's layout below the bar, as the screen lays it out.
  DeviceLayout layout() {
    // The bar's height is read inside a frame of its own, in which the play screen is not drawn.
    // The 800 by 500 below must match the size given to harness_.
    float bar = 0;
    harness_.frame([&] { bar = top_bar_height(); });
    return device_layout({{0, bar}, {800, 500}}, view_.device.integer_scaling);
  }
  ImVec2 centre(const OnScreenButton& b) { return {(b.rect.min.x + b.rect.max.x) / 2, (b.rect.min.y + b.rect.max.y) / 2}; }
  // Moves the pointer over the window whose name holds `window`, row by row, until its item
  // `label` is hovered; returns the point, or none.
  std::optional<ImVec2> find(std::string_view window, std::string_view label) {
    ImGuiWindow* w = desktop_test::ScreenHarness::window_named(window);
    if (!w) return std::nullopt;
    const ImVec2 min = w->Pos, max{w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
    const std::string name(w->Name);
    // The id is hashed from the label with the window's own seed, as the toolkit does for an item
    // placed directly in that window. An item under a further pushed id would not be found this
    // way.
    const ImGuiID id = w->GetID(std::string(label).c_str());
    // The grid steps 6 points across and 4 down, so an item smaller than that could slip through.
    // The point returned is the first hit from the top left, not the item's centre.
    for (float y = min.y + 3; y < max.y - 2; y += 4)
      for (float x = min.x + 3; x < max.x - 2; x += 6) {
        // Each point costs a whole frame, since HoveredId is set while the items are drawn. On
        // success the pointer stays on the item, which the submenu check relies on.
        ImGui::GetIO().MousePos = {x, y};
        frame();
        if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2{x, y};
      }
    return std::nullopt;
  }
  // A click takes three frames: hover, press, release. Actions are gathered from the last two,
  // because some controls act on the press and others on the release; those of the hover frame are
  // dropped.
  std::vector<PlayAction> click_at(ImVec2 at) {
    std::vector<PlayAction> actions;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame();
    io.MouseDown[0] = true;
    // The loop's range binds to a member of the returned PlayFrame, which keeps the whole
    // temporary alive until the loop ends.
    for (auto& a : frame().actions) actions.push_back(a);
    io.MouseDown[0] = false;
    for (auto& a : frame().actions) actions.push_back(a);
    return actions;
  }
  std::vector<PlayAction> click_item(std::string_view window, std::string_view label) {
    const auto at = find(window, label);
    // A missing item is recorded as a failure besides giving an empty list, so callers that expect
    // no actions cannot pass by accident.
    if (!at) {
      ADD_FAILURE() << "no item " << label << " in " << window;
      return {};
    }
    return click_at(*at);
  }

  desktop_test::ScreenHarness harness_{{800, 500}};
  Bindings bindings_ = default_bindings();
  PlayView view_;
};

TEST_F(PlayScreenUi, AMousePressHoldsItsButtonUntilReleaseAlsoOffTheButton) {
  const auto buttons = on_screen_buttons(layout());
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = centre(buttons[0]);
  EXPECT_EQ(frame().on_screen_buttons, 0) << "hovering holds nothing";
  io.MouseDown[0] = true;
  EXPECT_EQ(frame().on_screen_buttons, 1u << 0);
  io.MousePos = {400, 490};  // dragged off the device
  // Two frames in a row, to show that the bit lasts while the mouse button is down and is not a
  // single pulse.
  EXPECT_EQ(frame().on_screen_buttons, 1u << 0);
  EXPECT_EQ(frame().on_screen_buttons, 1u << 0);
  io.MouseDown[0] = false;
  EXPECT_EQ(frame().on_screen_buttons, 0);

  // Every button sets its own bit; a press beside the device sets none.
  for (const OnScreenButton& b : buttons) {
    io.MousePos = centre(b);
    // A frame with the pointer in place comes before the press, and one after the release ends the
    // hold, so no button's state runs into the next round.
    frame();
    io.MouseDown[0] = true;
    EXPECT_EQ(frame().on_screen_buttons, 1u << b.button) << b.label;
    io.MouseDown[0] = false;
    frame();
  }
  io.MousePos = {400, 490};
  frame();
  io.MouseDown[0] = true;
  EXPECT_EQ(frame().on_screen_buttons, 0);
  io.MouseDown[0] = false;
  frame();
}

TEST_F(PlayScreenUi, AHeldKeyLightsItsButtonButSetsNoMouseBit) {
  const auto buttons = on_screen_buttons(layout());
  // The pressed look: a glow of the accent colour around the button. Count its vertices.
  auto accent_vertices = [&] {
    // Counts over all draw lists of the last finished frame. The draw data lasts only until the
    // next frame starts, so the count must be taken right after frame().
    int n = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    const ImU32 glow = platform::gui::to_vertex_color(at_alpha(platform::gui::rgb(0x17, 0x9A, 0xDD), 120));
    for (int l = 0; l < data->CmdListsCount; ++l)
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) n += v.col == glow;
    return n;
  };
  ImGui::GetIO().MousePos = {400, 490};
  frame();
  // The count is compared with this baseline rather than with zero, since other parts of the
  // picture may use the same colour. The pointer rests off the device so that hovering does not
  // alter it.
  const int idle = accent_vertices();
  HeldKeys held;
  held.set(*key_from_name("Up"));
  view_.device.held = held;
  EXPECT_EQ(frame().on_screen_buttons, 0);
  EXPECT_GT(accent_vertices(), idle) << "the button is drawn pressed";
  view_.device.held.reset();  // a dialog is open: keys light nothing
  frame();
  EXPECT_EQ(accent_vertices(), idle);
  (void)buttons;
}

TEST_F(PlayScreenUi, EachBarControlAppendsItsAction) {
  using K = PlayAction::Kind;
  // The bar's window exists only once it has been drawn, and find() gives up at once on an unknown
  // window.
  frame();
  EXPECT_EQ(click_item("##play-bar", "\xE2\x80\xB9 Saves"), std::vector<PlayAction>{{K::BackToLibrary}});
  EXPECT_EQ(click_item("##play-bar", "Controls"), std::vector<PlayAction>{{K::OpenControls}});
  EXPECT_EQ(click_item("##play-bar", "Friends"), std::vector<PlayAction>{{K::OpenFriends}});
  EXPECT_EQ(click_item("##play-bar", "USB"), std::vector<PlayAction>{{K::ToggleCable}});
  EXPECT_EQ(click_item("##play-bar", "IR"), std::vector<PlayAction>{{K::OpenFriends}}) << "not linked";
  view_.bar.ir_linked = true;
  EXPECT_EQ(click_item("##play-bar", "IR"), std::vector<PlayAction>{{K::OpenFriends}}) << "linked as well";

  // The menus: open, then choose; a checkbox appends its toggle but keeps the shown state.
  struct MenuCase {
    std::string_view menu, item;
    PlayAction want;
  };
  const MenuCase cases[] = {
      {"Device", "Save now", {K::SaveNow}},
      {"Device", "USB cable plugged in", {K::ToggleCable}},
      {"Device", "Restart device", {K::AskRestart, false}},
      {"Device", "Restart to PC connection", {K::AskRestart, true}},
      {"View", "Fullscreen screen", {K::ToggleFullscreen}},
      {"View", "Integer scaling", {K::ToggleIntegerScaling}},
  };
  for (const MenuCase& c : cases) {
    // Opening a menu must append nothing by itself; only the item chosen in it does.
    EXPECT_TRUE(click_item("##play-bar", c.menu).empty()) << c.menu;
    ImGuiWindow* popup = desktop_test::ScreenHarness::open_popup();
    ASSERT_NE(popup, nullptr) << c.menu;
    EXPECT_EQ(click_item(popup->Name, c.item), std::vector<PlayAction>{c.want}) << c.item;
    if (desktop_test::ScreenHarness::open_popup()) {  // a checkbox leaves the menu open
      // An empty spot away from the menu: the click closes it, so that the next round starts with
      // no popup open.
      click_at({700, 480});
    }
    EXPECT_EQ(desktop_test::ScreenHarness::open_popup(), nullptr) << c.item;
  }
  // The cable and scaling toggles were both clicked above, yet the flags still hold. The screen
  // only reports what was asked for, and applying it is left to the caller.
  EXPECT_TRUE(view_.bar.cable_plugged && view_.device.integer_scaling) << "the bar changed no flag itself";

  // Screen size: a submenu of six sizes.
  EXPECT_TRUE(click_item("##play-bar", "View").empty());
  ImGuiWindow* view_menu = desktop_test::ScreenHarness::open_popup();
  ASSERT_NE(view_menu, nullptr);
  // Finding the item is enough to open the submenu, as the pointer is left hovering over it. The
  // two frames that follow give it time to appear.
  ASSERT_TRUE(find(view_menu->Name, "Screen size"));
  frame();
  frame();
  ImGuiWindow* sizes = desktop_test::ScreenHarness::open_popup();
  ASSERT_NE(sizes, nullptr);
  ASSERT_NE(sizes, view_menu);
  // The item's label is the size text itself, here for scale 8, and the same 8 comes back in the
  // action's last field.
  EXPECT_EQ(click_item(sizes->Name, screen_size_label(8)), (std::vector<PlayAction>{{K::ScreenSize, false, 8}}));
}

TEST_F(PlayScreenUi, ALongSaveNameLeavesTheChipsAtTheRightEdge) {
  frame();
  // These positions come from the same search grid before and after the name changes, so equal x
  // values mean that the chips have not moved by a grid step or more.
  const auto usb = find("##play-bar", "USB");
  const auto ir = find("##play-bar", "IR");
  const auto controls = find("##play-bar", "Friends");
  ASSERT_TRUE(usb && ir && controls);
  // The name is far wider than the window, and it holds ## and %s, which the toolkit would treat
  // specially in a label or a format string. It must outlive the frames below.
  const std::string long_name = std::string(300, 'W') + " ## %s";  // the view only looks at it
  view_.bar.name = long_name;
  EXPECT_EQ(find("##play-bar", "USB")->x, usb->x);
  EXPECT_EQ(find("##play-bar", "IR")->x, ir->x);
  EXPECT_EQ(find("##play-bar", "Friends")->x, controls->x);
  // The name's text (the IR chip's too, in the same colour) stays between the left-hand
  // buttons and the chips.
  const ImDrawList* bar = desktop_test::ScreenHarness::window_named("##play-bar")->DrawList;
  for (const ImDrawVert& v : bar->VtxBuffer) {
    if (v.col == platform::gui::to_vertex_color(platform::gui::rgb(0x41, 0x60, 0x78)) && v.pos.y > 10 && v.pos.y < 30) {
      // The colour may appear in three stretches: at the far left, from the Friends button up to 6
      // points before the IR chip, and from that chip onwards.
      EXPECT_TRUE(v.pos.x < 60 || (v.pos.x > controls->x && v.pos.x < ir->x - 6) || v.pos.x > ir->x) << v.pos.x;
    }
  }
}

TEST_F(PlayScreenUi, FullscreenShowsOnlyTheScreenAndCollectsNothing) {
  // Set before the first frame, because the toolkit remembers a window once it has been drawn, and
  // the check that the bar has no window depends on its never having been shown.
  view_.fullscreen = true;
  ImGui::GetIO().MousePos = {300, 200};
  frame();
  ImGui::GetIO().MouseDown[0] = true;
  const PlayFrame pressed = frame();
  ImGui::GetIO().MouseDown[0] = false;
  EXPECT_TRUE(pressed.actions.empty());
  EXPECT_EQ(pressed.on_screen_buttons, 0);
  EXPECT_EQ(desktop_test::ScreenHarness::window_named("##play-bar"), nullptr);
  EXPECT_NE(desktop_test::ScreenHarness::window_named("##fullscreen"), nullptr);
}

}  // namespace
