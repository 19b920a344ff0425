// Which pixels a change of draw data can touch: the triangles using a changed vertex or index,
// before and after, in framebuffer pixels with a two-pixel margin; anything that does not line
// up is drawn whole.
#include "platform/gui/ui_damage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace platform::gui {
namespace {

using Kind = Damage::Kind;

ImDrawVert vertex(float x, float y, ImU32 colour = 0xFFFFFFFF) { return {ImVec2(x, y), ImVec2(0, 0), colour}; }

// A 200 × 100 pixel frame at scale 1 with two triangles in one command: (10,10)-(30,10)-(10,30)
// and (100,50)-(120,50)-(100,70); vertex 6 is used by none.
DrawSnapshot two_triangles() {
  DrawSnapshot s;
  s.width_px = 200;
  s.height_px = 100;
  s.display_pos = ImVec2(0, 0);
  s.display_size = ImVec2(200, 100);
  s.scale = ImVec2(1, 1);
  DrawSnapshot::List list;
  list.vertices = {vertex(10, 10), vertex(30, 10), vertex(10, 30), vertex(100, 50), vertex(120, 50), vertex(100, 70),
                   vertex(190, 90)};
  list.indices = {0, 1, 2, 3, 4, 5};
  list.commands = {{ImVec4(0, 0, 200, 100), ImTextureID{}, 0, 0, 6}};
  s.lists.push_back(list);
  return s;
}

TEST(UiDamageTest, ChangesMapToTheTrianglesTheyTouch) {
  struct Case {
    std::string what;
    std::function<void(DrawSnapshot&)> change;
    Damage expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [](DrawSnapshot&) {}, {Kind::None, {}}},
      {"one vertex's colour", [](DrawSnapshot& s) { s.lists[0].vertices[4].col = 0x80FFFFFF; },
       {Kind::Region, {98, 48, 122, 72}}},
      {"a moved vertex: old and new place",
       [](DrawSnapshot& s) { s.lists[0].vertices[1].pos = ImVec2(60.5f, 10); },
       {Kind::Region, {8, 8, 63, 32}}},
      {"a vertex no triangle uses", [](DrawSnapshot& s) { s.lists[0].vertices[6].col = 0; }, {Kind::None, {}}},
      {"an index: the old and the new triangle", [](DrawSnapshot& s) { s.lists[0].indices[2] = 5; },
       {Kind::Region, {8, 8, 102, 72}}},
      {"a triangle wholly outside the frame",
       [](DrawSnapshot& s) {
         s.lists[0].vertices[3].pos = ImVec2(300, 150);
         s.lists[0].vertices[4].pos = ImVec2(320, 150);
         s.lists[0].vertices[5].pos = ImVec2(300, 170);
       },
       {Kind::Region, {98, 48, 200, 100}}},  // its old place is in the frame
      {"a vertex more", [](DrawSnapshot& s) { s.lists[0].vertices.push_back(vertex(0, 0)); }, {}},
      {"a command's clip", [](DrawSnapshot& s) { s.lists[0].commands[0].clip.z = 150; }, {}},
      {"a command's texture", [](DrawSnapshot& s) { s.lists[0].commands[0].texture = ImTextureID(7); }, {}},
      {"a callback", [](DrawSnapshot& s) { s.callbacks = true; }, {}},
      {"the frame's size", [](DrawSnapshot& s) { s.width_px = 201; }, {}},
      {"the scale", [](DrawSnapshot& s) { s.scale = ImVec2(2, 2); }, {}},
      {"a list more", [](DrawSnapshot& s) { s.lists.push_back({}); }, {}},
      {"an index past the vertices", [](DrawSnapshot& s) { s.lists[0].indices[0] = 40; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DrawSnapshot before = two_triangles();
    DrawSnapshot after = before;
    c.change(after);
    const Damage d = damage_between(before, after);
    EXPECT_EQ(d.kind, c.expected.kind);
    if (d.kind == Kind::Region) {
      EXPECT_EQ(d.rect, c.expected.rect);
    }
  }
}

// A texture whose pixels changed under the same id (a streamed picture) touches the triangles
// drawn with it, though no vertex changed.
TEST(UiDamageTest, ANamedTextureTouchesTheTrianglesDrawnWithIt) {
  DrawSnapshot before = two_triangles();
  before.lists[0].commands = {{ImVec4(0, 0, 200, 100), ImTextureID{}, 0, 0, 3},
                              {ImVec4(0, 0, 200, 100), ImTextureID(7), 3, 0, 3}};
  const DrawSnapshot after = before;
  const ImTextureID image[] = {ImTextureID(7)};
  const ImTextureID elsewhere[] = {ImTextureID(9)};
  EXPECT_EQ(damage_between(before, after).kind, Kind::None);
  EXPECT_EQ(damage_between(before, after, elsewhere).kind, Kind::None);
  const Damage d = damage_between(before, after, image);
  ASSERT_EQ(d.kind, Kind::Region);
  EXPECT_EQ(d.rect, (PixelRect{98, 48, 122, 72}));
}

TEST(UiDamageTest, PixelsFollowTheDisplayOriginAndScaleAndStayInTheFrame) {
  DrawSnapshot before = two_triangles();
  before.display_pos = ImVec2(5, 5);
  before.scale = ImVec2(2, 2);
  before.width_px = 400;
  before.height_px = 200;
  DrawSnapshot after = before;
  after.lists[0].vertices[0].col = 0;
  const Damage d = damage_between(before, after);
  ASSERT_EQ(d.kind, Kind::Region);
  EXPECT_EQ(d.rect, (PixelRect{8, 8, 52, 52}));  // (10 - 5) * 2 - 2 .. (30 - 5) * 2 + 2

  after = before;
  after.lists[0].vertices[4].pos = ImVec2(400, 50);  // reaches past the right edge
  EXPECT_EQ(damage_between(before, after).rect, (PixelRect{188, 88, 400, 132}));
}


// A window of 200 × 80 pixels below a 20-pixel bar, its content in one list clipped to it,
// and a second list drawing a shade over the window's top edge; at scale 1.
struct ScrollScene {
  std::vector<ImVec2> items;  // top-left corners of 20 × 20 squares in the window's list
  float shade_alpha = 1;

  DrawSnapshot frame(float scroll) const {
    DrawSnapshot s;
    s.width_px = 200;
    s.height_px = 100;
    s.display_size = ImVec2(200, 100);
    s.scale = ImVec2(1, 1);
    DrawSnapshot::List window;
    window.source = reinterpret_cast<const ImDrawList*>(1);
    for (const ImVec2& at : items) {
      const float y = at.y - scroll;
      if (y > 100 || y + 20 < 20) continue;  // the toolkit leaves out what cannot show
      const auto first = static_cast<ImDrawIdx>(window.vertices.size());
      window.vertices.insert(window.vertices.end(), {vertex(at.x, y), vertex(at.x + 20, y), vertex(at.x, y + 20),
                                                     vertex(at.x + 20, y + 20)});
      window.indices.insert(window.indices.end(), {first, static_cast<ImDrawIdx>(first + 1), static_cast<ImDrawIdx>(first + 2),
                                                   static_cast<ImDrawIdx>(first + 1), static_cast<ImDrawIdx>(first + 3),
                                                   static_cast<ImDrawIdx>(first + 2)});
    }
    window.commands = {{ImVec4(0, 20, 200, 100), ImTextureID{}, 0, 0, static_cast<unsigned>(window.indices.size())}};
    DrawSnapshot::List shade;
    shade.source = reinterpret_cast<const ImDrawList*>(2);
    const auto colour = static_cast<ImU32>(shade_alpha * 255) << 24;
    shade.vertices = {vertex(0, 16, colour), vertex(200, 16, colour), vertex(0, 26, colour), vertex(200, 26, colour)};
    shade.indices = {0, 1, 2, 1, 3, 2};
    shade.commands = {{ImVec4(0, 0, 200, 100), ImTextureID{}, 0, 0, 6}};
    s.lists = {window, shade};
    return s;
  }
};

bool covered(const std::vector<PixelRect>& rects, int x, int y) {
  return std::any_of(rects.begin(), rects.end(),
                     [&](const PixelRect& r) { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; });
}

// A scrolled window's pixels are copied where everything reaching them moved with the scroll;
// what the scroll uncovers, what lies over the window and what did not move the same way are
// drawn anew.
TEST(UiDamageTest, AScrolledWindowMovesItsPixelsAndDrawsTheRest) {
  ScrollScene scene;
  scene.items = {{10, 30}, {60, 30}, {10, 70}, {110, 70}, {60, 110}};
  const DrawSnapshot top = scene.frame(0);
  const Scrolled up{{0, 20, 200, 100}, ImVec2(0, -16)};
  DrawSnapshot after = scene.frame(16);
  Damage d = damage_between(top, after, {}, &up);
  ASSERT_EQ(d.kind, Kind::Moved);
  EXPECT_EQ(d.rect, (PixelRect{0, 20, 200, 84})) << "the window's pixels that were in it before the move";
  EXPECT_EQ(d.dx, 0);
  EXPECT_EQ(d.dy, -16);
  EXPECT_TRUE(covered(d.redraw, 15, 86)) << "where a square stood in the strip the move does not fill";
  EXPECT_TRUE(covered(d.redraw, 70, 96)) << "the square coming in";
  EXPECT_TRUE(covered(d.redraw, 100, 22)) << "the shade over the window, which did not move";
  EXPECT_FALSE(covered(d.redraw, 120, 60)) << "a moved square";
  EXPECT_FALSE(covered(d.redraw, 100, 50)) << "empty space that moved";
  EXPECT_FALSE(covered(d.redraw, 100, 5)) << "the bar, unchanged";

  // Back down: the shade's old pixels would land in the window, so they are drawn anew.
  const Scrolled down{{0, 20, 200, 100}, ImVec2(0, 16)};
  d = damage_between(after, top, {}, &down);
  ASSERT_EQ(d.kind, Kind::Moved);
  EXPECT_EQ(d.rect, (PixelRect{0, 36, 200, 100}));
  EXPECT_TRUE(covered(d.redraw, 100, 40));
  EXPECT_FALSE(covered(d.redraw, 100, 60));

  // A square that moved on its own, not with the scroll, is drawn anew.
  DrawSnapshot nudged = after;
  nudged.lists[0].vertices[12].pos.x += 3;  // a corner of the square at (110, 70)
  d = damage_between(top, nudged, {}, &up);
  ASSERT_EQ(d.kind, Kind::Moved);
  EXPECT_TRUE(covered(d.redraw, 120, 60));
  EXPECT_FALSE(covered(d.redraw, 20, 60)) << "the square at (10, 70) moved with the rest";

  // The shade's colour changed as well: drawn anew where it stands, in the window and out.
  scene.shade_alpha = 0.5f;
  d = damage_between(top, scene.frame(16), {}, &up);
  ASSERT_EQ(d.kind, Kind::Moved);
  EXPECT_TRUE(covered(d.redraw, 100, 22) && covered(d.redraw, 100, 15));
  scene.shade_alpha = 1;

  // A hint that does not fit what moved: nothing matches and every square is drawn anew.
  const Scrolled wrong{{0, 20, 200, 100}, ImVec2(0, -8)};
  d = damage_between(top, after, {}, &wrong);
  if (d.kind == Kind::Moved) {
    EXPECT_TRUE(covered(d.redraw, 20, 60) && covered(d.redraw, 120, 60) && covered(d.redraw, 70, 30));
  }
  // A shift of part of a pixel cannot be copied.
  DrawSnapshot zoomed_top = top, zoomed = after;
  zoomed_top.scale = zoomed.scale = ImVec2(1.5f, 1.5f);
  zoomed_top.width_px = zoomed.width_px = 300;
  zoomed_top.height_px = zoomed.height_px = 150;
  const Scrolled odd{{0, 30, 300, 150}, ImVec2(0, -15)};
  EXPECT_EQ(damage_between(zoomed_top, zoomed, {}, &odd).kind, Kind::Whole);
}

}  // namespace
}  // namespace platform::gui
