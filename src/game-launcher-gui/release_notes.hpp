#pragma once
// The release notes the launcher shows, newest first.

#include <span>
#include <string_view>
#include <vector>

namespace game_launcher_gui {

struct NoteLine {
  int kind = 0;  // 0 plain, 1 bullet, 2 sub-bullet
  std::string_view text;
};

struct Release {
  std::string_view date;  // eight digits: year, month, day
  std::vector<NoteLine> lines;
};

std::span<const Release> release_notes();

}  // namespace game_launcher_gui
