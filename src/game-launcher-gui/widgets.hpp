#pragma once
// The launcher's widgets over the kit's top-down layout: labels in a family and size, the
// section tag, icon tiles, pill buttons, the form's captions, fields, password row and status
// row, and the bullet lines of the release notes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game-launcher-gui/art.hpp"
#include "platform/gui/text.hpp"
#include "gui-kit/layout.hpp"
#include "gui-kit/theme.hpp"
#include "gui-kit/widgets.hpp"

namespace game_launcher_gui::widgets {

using platform::gui::Rgba8;
using platform::gui::RichText;
using gui_kit::layout::Ui;
using gui_kit::widgets::Response;

inline constexpr Rgba8 kInk = platform::gui::rgb(18, 68, 102);
inline constexpr Rgba8 kMuted = platform::gui::rgb(70, 124, 158);
inline constexpr Rgba8 kBlue = platform::gui::rgb(52, 130, 246);
inline constexpr Rgba8 kLine = platform::gui::rgb(176, 218, 238);
inline constexpr Rgba8 kGood = platform::gui::rgb(0, 150, 70);
inline constexpr Rgba8 kBad = platform::gui::rgb(214, 45, 120);

RichText inter(std::string_view text, float size, Rgba8 color);
RichText display(std::string_view text, float size, Rgba8 color, float spacing = 0);
RichText mono(std::string_view text, float size, Rgba8 color, float spacing = 0);
RichText proportional(std::string_view text, float size, Rgba8 color);

ImVec2 measure(const Ui& ui, const RichText& text);
void draw(const Ui& ui, ImVec2 pos, const RichText& text);
// One line at the left of the layout.
ImRect label(Ui& ui, const RichText& text);

// `text` broken into lines no wider than `width` (at blanks, at every line break, inside a word
// longer than a line); beyond `max_lines` (0: no limit) the last line kept ends in an ellipsis.
std::vector<std::string> wrap(const Ui& ui, const RichText& text, float width, std::size_t max_lines = 0);
// At most `max_lines` of `lines`: when there are more, the first and the last of them with
// a line "…" in place of those between, so a long path keeps its start and its end and a
// message the line that ends it (often the reason).
std::vector<std::string> elide_middle(std::vector<std::string> lines, std::size_t max_lines);
float line_height(const Ui& ui, const RichText& text);
// The lines in `style`, one below the other from `pos`.
void draw_lines(const Ui& ui, ImVec2 pos, const RichText& style, const std::vector<std::string>& lines);

// The blue tag heading a card (upper-cased); returns its height.
float section_tag(Ui& ui, std::string_view text);
// A full-width 1-point rule in (176, 218, 238).
void divider(Ui& ui, float width);
// A 22-point tile with a 14-point icon and a caption; clicked this frame.
bool icon_tile(Ui& ui, const char* id, const Picture& icon, std::string_view caption);
// A 26-point pill button at `min` (its width at least `min_width`); the response.
Response pill_button(const Ui& ui, const char* id, ImVec2 min, std::string_view caption, Rgba8 fill,
                     Rgba8 caption_color, float min_width, bool enabled);
float pill_width(const Ui& ui, std::string_view caption, float min_width);

void subtitle_line(Ui& ui, std::string_view text);
void field_caption(Ui& ui, std::string_view text);
void form_text_field(Ui& ui, const char* id, std::string& buffer, std::string_view hint, bool masked);
void username_field(Ui& ui, std::string& buffer, std::string_view hint);
void password_row(Ui& ui, std::string_view caption, std::string& buffer, std::string_view hint, bool& show);

struct FormStatus {
  bool ok = false;
  std::string text;
};
// 6 points, then a 26-point row: the spinner and "Connecting to server..." while busy, else
// the status in green or red wrapped to the card's width (a row taller than 26 points when it
// needs more lines, at most kMaxStatusLines), else nothing.
inline constexpr std::size_t kMaxStatusLines = 5;
void form_status_row(Ui& ui, bool busy, const std::optional<FormStatus>& status);

// A release-notes line: an optional bullet in a 13-point block after `indent` points.
void bullet_line(Ui& ui, std::optional<std::string_view> bullet, std::string_view text, float indent);

}  // namespace game_launcher_gui::widgets
