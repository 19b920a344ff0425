// The backdrop's and the shared painters' figures: beam centres, the sun, the glints' edge
// fade, the haze, the scroll fades, the accents, and the shapes of the four meshes.
#include "desktop/backdrop.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace desktop;
using platform::gui::rgb;

// The accent expected for names outside the character table. The lookup is exact, so a wrong case
// or a stray space ends here too.
constexpr Rgba8 kDefaultAccent = rgb(0x17, 0x9A, 0xDD);

TEST(Backdrop, BeamCentresAndSunAtTimeZero) {
  const Rect r{{40, 10}, {1040, 610}};  // W 1000, H 600
  const auto x = beam_centres(r, 0.0f);
  // Beam centres as fractions of the width: beam 0 stands at 40 + 1000 * 0.16 = 200. The fractions
  // have four digits, so rounding costs up to 0.05 points at this width, which the 0.06 tolerance
  // absorbs.
  const float expected[] = {0.16f, 0.6020f, 0.8146f, 0.7625f};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(x[k], 40 + 1000 * expected[k], 0.06) << "beam " << k;
  // At time zero the radii come to 0.4 of the width (400 of 1000) and 0.26 of the height (156 of
  // 600). The rectangle's offset of (40, 10) does not enter.
  const ImVec2 sun = sun_radii(r, 0.0f);
  EXPECT_FLOAT_EQ(sun.x, 400.0f);
  EXPECT_FLOAT_EQ(sun.y, 156.0f);
  // The beams sway: later they stand elsewhere.
  EXPECT_GT(std::fabs(beam_centres(r, 20.0f)[0] - x[0]), 10.0f);
}

TEST(Backdrop, HazeHeight) {
  // The haze is 0.18 of the height up to a cap of 130. The row at 722 lies just under the cap
  // (0.18 * 722 = 129.96), while 1000 would give 180 and is held at 130.
  struct Case {
    float h, haze;
  } cases[] = {{100, 18}, {500, 90}, {722, 129.96f}, {1000, 130}, {4000, 130}};
  for (const auto& c : cases) EXPECT_NEAR(haze_height(c.h), c.haze, 1e-3) << c.h;
}

// At t = 0 beams 0 and 3 cross (slants 0.62 and -0.30) at a depth of 0.6025 W / 0.92 and at
// x = 0.16 W + 0.62 * depth; the crossing's glints are the group of four centred there.
struct Crossing {
  bool found = false;
  std::array<int, 4> alphas{};
  ImVec2 radii;
};
Crossing crossing_of_beams_0_and_3(Rect r) {
  const float w = r.width();
  const float depth = 0.6025f * w / 0.92f;
  const ImVec2 c{r.min.x + 0.16f * w + 0.62f * depth, r.min.y + depth};
  const auto glints = backdrop_glints(r, 0.0f);
  EXPECT_EQ(glints.size() % 4, 0u);
  // Glints come in runs of four, one run per crossing. The first and last of a run lie opposite
  // each other, so their midpoint is the crossing, matched here to within half a point.
  for (std::size_t g = 0; g + 3 < glints.size(); g += 4) {
    const ImVec2 mid{(glints[g].centre.x + glints[g + 3].centre.x) / 2, (glints[g].centre.y + glints[g + 3].centre.y) / 2};
    if (std::fabs(mid.x - c.x) < 0.5f && std::fabs(mid.y - c.y) < 0.5f)
      return {true, {glints[g].alpha, glints[g + 1].alpha, glints[g + 2].alpha, glints[g + 3].alpha}, glints[g].radii};
  }
  // A crossing with no glints yields the default value: not found, alphas zero.
  return {};
}

TEST(Backdrop, GlintsFadeInBelowTheTopEdge) {
  // With a width of 100 the crossing is about 65.5 points deep. Dividing by 0.20 gives a height of
  // about 327, which puts it at a fifth of the height; 0.12 and 0.05 work the same way.
  const float w = 100, depth = 0.6025f * w / 0.92f;
  // Crossing at 0.20 H: full strength; at 0.12 H: half; at 0.05 H: none.
  const Crossing full = crossing_of_beams_0_and_3({{0, 0}, {w, depth / 0.20f}});
  ASSERT_TRUE(full.found);
  EXPECT_EQ(full.alphas, (std::array<int, 4>{42, 38, 38, 46}));
  EXPECT_NEAR(full.radii.x, 2.3f * 0.8f * w * 0.13f, 1e-3);
  EXPECT_NEAR(full.radii.y, 2.9f * 0.8f * w * 0.13f, 1e-3);
  const Crossing half = crossing_of_beams_0_and_3({{0, 0}, {w, depth / 0.12f}});
  ASSERT_TRUE(half.found);
  // Half of 42 and of 46, give or take one for the rounding to a whole alpha.
  EXPECT_NEAR(half.alphas[0], 21, 1);
  EXPECT_NEAR(half.alphas[3], 23, 1);
  EXPECT_FALSE(crossing_of_beams_0_and_3({{0, 0}, {w, depth / 0.05f}}).found);
  // Below the rectangle (a wide, short window): no glints at all.
  EXPECT_TRUE(backdrop_glints({{0, 0}, {1000, 10}}, 0.0f).empty());
  // Every glint's crossing lies well inside, over a run of times.
  const Rect r{{0, 0}, {1280, 800}};
  // Samples from 0 to 195. On this rectangle the crossings must stay between 48 and 752 vertically
  // and between 38.4 and 1241.6 horizontally; the extra 0.01 is for float error.
  for (float t = 0; t < 200; t += 7.5f) {
    const auto glints = backdrop_glints(r, t);
    for (std::size_t g = 0; g + 3 < glints.size(); g += 4) {
      const float cx = (glints[g].centre.x + glints[g + 3].centre.x) / 2;
      const float cy = (glints[g].centre.y + glints[g + 3].centre.y) / 2;
      EXPECT_GT(cy, 0.06f * 800 - 0.01f);
      EXPECT_LT(cy, 0.94f * 800 + 0.01f);
      EXPECT_GT(cx, 0.03f * 1280 - 0.01f);
      EXPECT_LT(cx, 0.97f * 1280 + 0.01f);
    }
  }
}

TEST(Backdrop, ScrollFades) {
  // A fade grows with the distance still hidden on its side and is full, 230, from 30 points on.
  // Content of 300 in a viewport of 100 scrolls by 200, so at offset 185 there are 15 points left
  // below and the bottom fade is 230 * 15 / 30 = 115. With nothing hidden there is no value at
  // all, rather than a zero.
  struct Case {
    float viewport, content, offset;
    std::optional<int> top, bottom;
  } cases[] = {
      {100, 300, 0, std::nullopt, 230},
      {100, 300, 15, 115, 230},
      {100, 300, 30, 230, 230},
      {100, 300, 45, 230, 230},
      {100, 300, 185, 230, 115},
      {100, 300, 200, 230, std::nullopt},
      {100, 80, 0, std::nullopt, std::nullopt},
      {100, 100, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ScrollFades f = scroll_fade_alphas(c.viewport, c.content, c.offset);
    EXPECT_EQ(f.top, c.top) << c.content << " at " << c.offset;
    EXPECT_EQ(f.bottom, c.bottom) << c.content << " at " << c.offset;
  }
}

TEST(Backdrop, CharacterAccents) {
  struct Case {
    const char* name;
    Rgba8 accent;
  } cases[] = {
      {"Jub", rgb(0x3A, 0x8F, 0xE8)},    {"Brae", rgb(0xF8, 0x7E, 0xC0)},    {"Zell", rgb(0xF0, 0x7D, 0x1A)},
      {"Garno", rgb(0xF2, 0xC3, 0x12)},  {"Oriela", rgb(0xD2, 0x35, 0x8C)},  {"Thumble", rgb(0x35, 0xA5, 0x3E)},
      {"Vollarn", rgb(0xE3, 0x35, 0x2D)}, {"jub", kDefaultAccent},          {"Quenby", kDefaultAccent},
      {"Custom", kDefaultAccent},        {"", kDefaultAccent},              {"Jub ", kDefaultAccent},
  };
  for (const auto& c : cases) EXPECT_EQ(character_accent(c.name), c.accent) << '"' << c.name << '"';
}

TEST(Meshes, GlowIsAFanFadingToTheRim) {
  const Mesh m = glow_mesh(rgb(0x17, 0x9A, 0xDD), 70, {100, 50}, {40, 20});
  // The centre plus 57 rim points: 56 segments, with the first rim point repeated at the end to
  // close the fan. Vertex 15 is 14 segments past vertex 1, a quarter of 56.
  ASSERT_EQ(m.vertices.size(), 58u);
  ASSERT_EQ(m.indices.size(), 56u * 3);
  EXPECT_EQ(m.vertices[0].color, platform::gui::rgb_alpha(0x17, 0x9A, 0xDD, 70));
  for (std::size_t i = 1; i < 58; ++i) EXPECT_EQ(m.vertices[i].color, platform::gui::kTransparent);
  EXPECT_NEAR(m.vertices[1].pos.x, 140, 1e-4);  // angle 0
  EXPECT_NEAR(m.vertices[15].pos.y, 70, 1e-4);  // a quarter turn: straight down
  // The closing point is compared loosely, since it is reached by a full turn in floating point.
  EXPECT_NEAR(m.vertices[57].pos.x, m.vertices[1].pos.x, 1e-3);
  EXPECT_NEAR(m.vertices[57].pos.y, m.vertices[1].pos.y, 1e-3);
  for (std::size_t t = 0; t < 56; ++t) {
    EXPECT_EQ(m.indices[3 * t], 0u);
    EXPECT_EQ(m.indices[3 * t + 1], t + 1);
    EXPECT_EQ(m.indices[3 * t + 2], t + 2);
  }
  // Alpha 255 is the colour itself; alpha 0 is nothing.
  EXPECT_EQ(glow_mesh(rgb(1, 2, 3), 255, {0, 0}, {1, 1}).vertices[0].color, rgb(1, 2, 3));
  EXPECT_EQ(glow_mesh(rgb(1, 2, 3), 0, {0, 0}, {1, 1}).vertices[0].color, platform::gui::kTransparent);
}

TEST(Meshes, LightBeamColumnsAndSlant) {
  const Mesh m = light_beam_mesh(rgb(0xFF, 0xFF, 0xFF), 196, 0, 100, 500, 0.62f, 160);
  ASSERT_EQ(m.vertices.size(), 10u);
  ASSERT_EQ(m.indices.size(), 24u);
  // Five columns about 500: the edges at 160 either side, the inner ones at 0.3 * 160 = 48. Each
  // has a top and a bottom vertex, the bottom shifted by slant times height, 0.62 * 100 = 62.
  const float xs[] = {340, 452, 500, 548, 660};
  const int alphas[] = {0, 94, 196, 94, 0};  // 0.48 * 196 = 94.08, truncated
  for (int c = 0; c < 5; ++c) {
    const MeshVertex& top = m.vertices[2 * c];
    const MeshVertex& bottom = m.vertices[2 * c + 1];
    EXPECT_NEAR(top.pos.x, xs[c], 1e-3);
    EXPECT_EQ(top.pos.y, 0);
    EXPECT_NEAR(bottom.pos.x, xs[c] + 62, 1e-3);
    EXPECT_EQ(bottom.pos.y, 100);
    EXPECT_EQ(top.color.a, alphas[c]);
    EXPECT_EQ(top.color, bottom.color);
  }
  // The first of four quads between neighbouring columns, split along the diagonal from vertex 1
  // to vertex 2.
  EXPECT_EQ((std::vector<std::uint32_t>(m.indices.begin(), m.indices.begin() + 6)),
            (std::vector<std::uint32_t>{0, 2, 1, 2, 3, 1}));
  // Alphas past 255 are clamped, the outer alpha too.
  const Mesh bright = light_beam_mesh(rgb(0xFF, 0xFF, 0xFF), 600, 0, 10, 0, 0, 10);
  // The inner column would be 0.48 * 600 = 288 without the clamp.
  EXPECT_EQ(bright.vertices[2].color.a, 255);
  EXPECT_EQ(bright.vertices[4].color.a, 255);
}

TEST(Meshes, GradientQuadAndRoundedRect) {
  const Rgba8 top = rgb(0, 0, 0), bottom = rgb(255, 255, 255);
  const Mesh q = gradient_quad_mesh({{1, 2}, {11, 22}}, top, bottom);
  ASSERT_EQ(q.vertices.size(), 4u);
  EXPECT_EQ(q.vertices[0].pos.x, 1);
  EXPECT_EQ(q.vertices[1].pos.x, 11);
  EXPECT_EQ(q.vertices[2].pos.y, 22);
  EXPECT_EQ(q.vertices[3].pos.x, 1);
  EXPECT_EQ(q.vertices[1].color, top);
  EXPECT_EQ(q.vertices[3].color, bottom);
  EXPECT_EQ(q.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));

  const Mesh r = gradient_rounded_rect_mesh({{0, 100}, {200, 200}}, {12, 12, 0, 0}, top, bottom);
  ASSERT_GT(r.vertices.size(), 4u);
  // The centre is the last vertex, after n outline points, and the fan has one triangle per
  // outline point.
  const std::size_t n = r.vertices.size() - 1;
  EXPECT_EQ(r.indices.size(), 3 * n);
  EXPECT_EQ(r.vertices[n].color, rgb(128, 128, 128));  // the centre at t = 0.5, 127.5 rounded up
  for (std::size_t i = 0; i < n; ++i) {
    const MeshVertex& v = r.vertices[i];
    EXPECT_GE(v.pos.x, 0);
    EXPECT_LE(v.pos.x, 200);
    // The shade follows the height alone: 0 at y = 100, 255 at y = 200.
    const auto expected = platform::gui::round_channel((v.pos.y - 100) / 100.0 * 255);
    EXPECT_NEAR(v.color.r, expected, 1) << i;
  }
  // Only the top corners are rounded: the bottom corners are outline points themselves.
  auto has_point = [&](float x, float y) {
    for (std::size_t i = 0; i < n; ++i)
      if (std::fabs(r.vertices[i].pos.x - x) < 1e-3 && std::fabs(r.vertices[i].pos.y - y) < 1e-3) return true;
    return false;
  };
  EXPECT_TRUE(has_point(200, 200));
  EXPECT_TRUE(has_point(0, 200));
  // The corner radius of 12 removes the corner itself, and its arc meets the sides at (0, 112) and
  // (12, 100).
  EXPECT_FALSE(has_point(0, 100));
  EXPECT_TRUE(has_point(0, 112));
  EXPECT_TRUE(has_point(12, 100));
  EXPECT_EQ(r.indices[0], n);

  // A rect 0.0005 points high: t uses the divisor 0.001, so the bottom is half way.
  const Mesh flat = gradient_rounded_rect_mesh({{0, 0}, {50, 0.0005f}}, {}, top, bottom);
  // The bound leaves out the centre, checked below. The bottom has t = 0.0005 / 0.001 = 0.5, so
  // 127.5 rounds to 128.
  for (std::size_t i = 0; i + 1 < flat.vertices.size(); ++i) {
    const auto& v = flat.vertices[i];
    EXPECT_EQ(v.color.r, v.pos.y > 0 ? 128 : 0) << i;
  }
  EXPECT_EQ(flat.vertices.back().color.r, 64);  // the centre: t = 0.25
}

}  // namespace
