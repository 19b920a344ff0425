/*
 * Each widget makes a RichText with one of the font helpers, measures it, takes a rectangle from
 * the layout and paints shapes first, then text over them. Taking a rectangle moves the layout on,
 * so the order of calls is the order down the card; pill_button instead gets its position from the
 * caller and allocates nothing. No state is kept here between frames: buffers, the show flag and
 * the busy flag belong to the caller, and clicks come back as return values or through references.
 */
#include "game-launcher-gui/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "game-launcher-gui/paint.hpp"

namespace game_launcher_gui::widgets {
namespace {

namespace theme = gui_kit::theme;
using platform::gui::kWhite;
using platform::gui::rgb;
using platform::gui::rgb_alpha;
using platform::gui::to_vertex_color;
using platform::gui::with_alpha;

// Works byte by byte. The cast to unsigned char is needed because toupper is undefined for
// negative values, which bytes above 127 give where char is signed.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

RichText inter(std::string_view text, float size, Rgba8 color) {
  return RichText{std::string(text), theme::kInterOnly, size}.with_color(color);
}
RichText display(std::string_view text, float size, Rgba8 color, float spacing) {
  return RichText{std::string(text), theme::kDisplayNunito, size}.with_color(color).with_spacing(spacing);
}
RichText mono(std::string_view text, float size, Rgba8 color, float spacing) {
  return RichText{std::string(text), theme::kJetbrainsMonoUi, size}.with_color(color).with_spacing(spacing);
}
RichText proportional(std::string_view text, float size, Rgba8 color) {
  return RichText{std::string(text), platform::gui::kProportionalFamily, size}.with_color(color);
}

ImVec2 measure(const Ui& ui, const RichText& text) { return platform::gui::measure_text(ui.ctx().fonts(), text); }
void draw(const Ui& ui, ImVec2 pos, const RichText& text) {
  platform::gui::draw_text(ui.list(), ui.ctx().fonts(), pos, text);
}

std::vector<std::string> wrap(const Ui& ui, const RichText& text, float width, std::size_t max_lines) {
  auto lines = platform::gui::wrap_lines(ui.ctx().fonts(), text, width);
  // A limit of 0 has to leave here: resizing to 0 would leave no last line for back() to refer to.
  if (lines.size() <= max_lines || max_lines == 0) return lines;
  lines.resize(max_lines);
  // The last line kept says that more follows: cut, whole characters at a time, until the
  // ellipsis fits after it.
  std::string& last = lines.back();
  // A copy of the style, so the cut line is measured in the same font, size and spacing the lines
  // were broken with.
  RichText probe = text;
  const auto fits = [&] {
    probe.text = last + "\u2026";
    return measure(ui, probe).x <= width;
  };
  // Stops at an empty line too, so a width too narrow even for the ellipsis still ends the loop
  // and leaves the ellipsis alone. UTF-8 continuation bytes have the form 10xxxxxx: for a final
  // "é" (C3 A9) the inner loop drops A9 and the line after it drops C3.
  while (!last.empty() && !fits()) {
    while (!last.empty() && (static_cast<unsigned char>(last.back()) & 0xC0) == 0x80) last.pop_back();
    if (!last.empty()) last.pop_back();  // the character's first byte
  }
  last += "\u2026";
  return lines;
}

std::vector<std::string> elide_middle(std::vector<std::string> lines, std::size_t max_lines) {
  // Fewer than 3 lines cannot hold a start, the ellipsis and an end, so with such a limit the
  // lines come back uncut.
  if (lines.size() <= max_lines || max_lines < 3) return lines;
  // One line is set aside for the ellipsis and the start gets the odd one: a limit of 5 gives 2 +
  // 1 + 2, a limit of 4 gives 2 + 1 + 1. Ten lines cut to 5 lose indices 2 to 7.
  const std::size_t tail = (max_lines - 1) / 2;
  const std::size_t head = max_lines - 1 - tail;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(head), lines.end() - static_cast<std::ptrdiff_t>(tail));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(head), "\u2026");
  return lines;
}

float line_height(const Ui& ui, const RichText& text) { return platform::gui::line_height(ui.ctx().fonts(), text); }

void draw_lines(const Ui& ui, ImVec2 pos, const RichText& style, const std::vector<std::string>& lines) {
  const float lh = line_height(ui, style);
  RichText piece = style;
  for (const auto& line : lines) {
    piece.text = line;
    draw(ui, pos, piece);
    pos.y += lh;
  }
}

// The rectangle returned lets a caller put more on the same row, as password_row does with its
// toggle.
ImRect label(Ui& ui, const RichText& text) {
  const ImVec2 size = measure(ui, text);
  const ImRect r = ui.allocate(size.y, size.x);
  draw(ui, r.Min, text);
  return r;
}

float section_tag(Ui& ui, std::string_view text) {
  const RichText t = display(upper(text), 10, kWhite, 0.45f);
  const float h = 7 + measure(ui, t).y + 7;
  const ImRect r = ui.allocate(h);
  platform::gui::fill_rect(ui.list(), r.Min, r.Max, kBlue, 12, ImDrawFlags_RoundCornersTop);
  draw(ui, ImVec2(r.Min.x + 14, r.Min.y + 7), t);
  return h;
}

void divider(Ui& ui, float width) {
  const ImRect r = ui.allocate(1, width);
  platform::gui::fill_rect(ui.list(), r.Min, r.Max, kLine);
}

bool icon_tile(Ui& ui, const char* id, const Picture& icon, std::string_view caption) {
  const ImRect r = ui.allocate(22);
  // Runs before any painting because the fill depends on the response.
  const auto response = gui_kit::widgets::interact(id, r);
  ImDrawList* list = ui.list();
  platform::gui::add_shadow(list, r.Min, r.Max, 8, paint::shadow(rgb_alpha(0, 0, 0, 15), {0, 1}, 4));
  // Held is tested before hovered, since a pressed tile is normally under the pointer as well.
  const Rgba8 fill = response.held      ? Rgba8{216, 226, 237, 240}
                     : response.hovered ? rgb(248, 255, 255)
                                        : rgb(230, 240, 252);
  platform::gui::fill_rect(list, r.Min, r.Max, fill, 8);
  platform::gui::stroke_rect(list, r.Min, r.Max, rgb(120, 178, 212), 8, 1);
  const RichText t = proportional(caption, 9, kBlue);
  const ImVec2 ts = measure(ui, t);
  // Icon, gap and caption are centred as one group. In a tile 100 wide with a caption of 30 the
  // total is 48, so the icon starts 26 from the left and the caption at 44.
  const float total = 14 + 4 + ts.x;
  const float x = r.GetCenter().x - total * 0.5f;
  const float cy = r.GetCenter().y;
  draw_picture(list, icon, ImVec2(x, cy - 7), ImVec2(x + 14, cy + 7));
  draw(ui, ImVec2(x + 18, cy - ts.y * 0.5f), t);
  if (response.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return response.clicked;
}

float pill_width(const Ui& ui, std::string_view caption, float min_width) {
  // The font and size must match the caption pill_button draws; the colour has no effect on the
  // width. A caption of 40 gives 56 with its padding, or 80 when min_width is 80.
  return std::max(min_width, measure(ui, proportional(caption, 11, kWhite)).x + 2 * 8);
}

// The caller must reserve the space itself, and can ask pill_width beforehand how wide the button
// will be.
Response pill_button(const Ui& ui, const char* id, ImVec2 min, std::string_view caption, Rgba8 fill,
                     Rgba8 caption_color, float min_width, bool enabled) {
  const ImRect r(min, ImVec2(min.x + pill_width(ui, caption, min_width), min.y + 26));
  const auto response = gui_kit::widgets::interact(id, r, enabled);
  ImDrawList* list = ui.list();
  platform::gui::add_shadow(list, r.Min, r.Max, 10,
                            enabled ? paint::shadow(rgb_alpha(52, 130, 246, 72), {0, 3}, 12)
                                    : paint::shadow(rgb_alpha(0, 0, 0, 15), {0, 1}, 4));
  Rgba8 body = fill;
  if (enabled && response.held) body = platform::gui::scaled(fill, 0.88);
  else if (enabled && response.hovered) body = platform::gui::scaled(fill, 1.12);
  if (!enabled) body = with_alpha(body, 128);  // the toolkit's disabled fading
  platform::gui::fill_rect(list, r.Min, r.Max, body, 10);
  if (enabled && response.hovered && !response.held)
    platform::gui::stroke_rect(list, r.Min, r.Max, platform::gui::scaled(fill, 1.3), 10, 1);
  const RichText t = proportional(caption, 11, enabled ? caption_color : with_alpha(caption_color, 160));
  const ImVec2 ts = measure(ui, t);
  draw(ui, ImVec2(r.GetCenter().x - ts.x * 0.5f, r.GetCenter().y - ts.y * 0.5f), t);
  return response;
}

void subtitle_line(Ui& ui, std::string_view text) {
  label(ui, inter(text, 9.5f, kMuted));
  ui.space(8);
}

void field_caption(Ui& ui, std::string_view text) { label(ui, display(text, 9.5f, kInk, 0.4f)); }

// The white box and its border are painted here, and ImGui's input is laid over them with a clear
// background and no padding of its own.
void form_text_field(Ui& ui, const char* id, std::string& buffer, std::string_view hint, bool masked) {
  const ImFont* font = ui.ctx().fonts().font(theme::kInterOnly, 11);
  const float line = font->FontSize * platform::gui::FontSet::scale_for(font, 11);
  const ImRect r = ui.allocate(line + 8);
  ImDrawList* list = ui.list();
  platform::gui::fill_rect(list, r.Min, r.Max, kWhite, 4);
  platform::gui::stroke_rect(list, r.Min, r.Max, rgb(150, 180, 205), 4, 1);
  // The input needs a current ImGui window; without one, only the box is painted.
  if (!ImGui::GetCurrentWindowRead()) return;
  ImGui::SetCursorScreenPos(ImVec2(r.Min.x + 8, r.Min.y + 4));
  ImGui::PushFont(const_cast<ImFont*>(font));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(to_vertex_color(kInk)));
  // 8 points of inset on each side, matching the cursor offset above.
  ImGui::SetNextItemWidth(r.GetWidth() - 16);
  // A string_view need not end in a null byte, which the C string parameter requires.
  const std::string hint_text(hint);
  ImGui::InputTextWithHint(id, hint_text.c_str(), &buffer, masked ? ImGuiInputTextFlags_Password : 0);
  // Refers to the item submitted last, so it must directly follow the input.
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
  // The pops must balance the pushes above: two colours, one style variable, one font. A return
  // between them would leak the style into later widgets.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
  ImGui::PopFont();
}

void username_field(Ui& ui, std::string& buffer, std::string_view hint) {
  field_caption(ui, "Username");
  ui.space(2);
  form_text_field(ui, "##username", buffer, hint, false);
}

void password_row(Ui& ui, std::string_view caption, std::string& buffer, std::string_view hint, bool& show) {
  const ImRect row = label(ui, display(caption, 9.5f, kInk, 0.4f));
  const RichText toggle = inter(show ? "Hide" : "Show", 9, kMuted);
  const ImVec2 ts = measure(ui, toggle);
  // Right-aligned on the caption's row and centred on its height, without allocating a row of its
  // own.
  const ImRect tr(ImVec2(ui.left() + ui.width() - ts.x, row.GetCenter().y - ts.y * 0.5f),
                  ImVec2(ui.left() + ui.width(), row.GetCenter().y + ts.y * 0.5f));
  draw(ui, tr.Min, toggle);
  // The toggle's text is already drawn, so it changes on the next frame, while the field below
  // follows the new value at once.
  if (gui_kit::widgets::interact("password_show", tr).clicked) show = !show;
  ui.space(2);
  // The caption supplies the field's ImGui ID, so captions within one ID scope must differ; "##"
  // keeps it from being shown as a label.
  form_text_field(ui, ("##" + std::string(caption)).c_str(), buffer, hint, !show);
}

void form_status_row(Ui& ui, bool busy, const std::optional<FormStatus>& status) {
  ui.space(6);
  // While busy, an earlier status stays hidden.
  if (!busy && status) {
    // A server's reply may be long or have several lines: it wraps inside the card.
    const RichText t = inter(status->text, 10, status->ok ? kGood : kBad);
    const auto lines = wrap(ui, t, ui.width(), kMaxStatusLines);
    // With a line height of 13, one line still takes 26 points and three take 39.
    const ImRect r = ui.allocate(std::max(26.0f, line_height(ui, t) * static_cast<float>(lines.size())));
    draw_lines(ui, r.Min, t, lines);
    return;
  }
  // Allocated when there is nothing to show as well, so what follows doesn't jump when a request
  // starts.
  const ImRect r = ui.allocate(26);
  if (busy) {
    // A 13-point spinner: an arc turning with the clock.
    const ImVec2 c(r.Min.x + 6.5f, r.GetCenter().y);
    // 6 radians a second is a turn in about 1.05 seconds; the arc covers 4.5 radians, roughly 258
    // degrees.
    const float start = static_cast<float>(ImGui::GetTime() * 6.0);
    ui.list()->PathArcTo(c, 5.5f, start, start + 4.5f, 16);
    ui.list()->PathStroke(to_vertex_color(kMuted), 0, 1.5f);
    const RichText t = inter("Connecting to server...", 10, kMuted);
    draw(ui, ImVec2(r.Min.x + 13 + 6, r.GetCenter().y - measure(ui, t).y * 0.5f), t);
    // The angle only advances when a frame is drawn, so each busy frame asks for the next.
    ui.ctx().request_repaint();
  }
}

void bullet_line(Ui& ui, std::optional<std::string_view> bullet, std::string_view text, float indent) {
  const RichText t = inter(text, 10, kInk);
  const float x0 = ui.left() + std::max(indent, 0.0f);
  const float bullet_w = bullet ? 13.0f : 0.0f;
  // The floor of 10 keeps a deep indent from giving a zero or negative width. A layout 200 wide
  // with an indent of 20 and a bullet leaves 167 for the text.
  const auto lines = wrap(ui, t, std::max(ui.width() - (x0 - ui.left()) - bullet_w, 10.0f));
  // An empty text still takes the height of one line.
  const ImRect r = ui.allocate(line_height(ui, t) * static_cast<float>(std::max<std::size_t>(lines.size(), 1)));
  if (bullet) draw(ui, ImVec2(x0, r.Min.y), inter(*bullet, 10, kMuted));
  // Wrapped lines all start after the bullet's block, so they hang beneath the text and not
  // beneath the bullet.
  draw_lines(ui, ImVec2(x0 + bullet_w, r.Min.y), t, lines);
}

}  // namespace game_launcher_gui::widgets
