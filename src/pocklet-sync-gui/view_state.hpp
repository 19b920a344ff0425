#pragma once
// The sync window's display state and how each session event changes it. Plain data and
// functions, so the mapping is tested without a window.

#include "pocklet-sync/messages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pocklet_sync_gui {

enum class ViewPhase : std::uint8_t { Ready = 0, Searching = 1, Connected = 2, Syncing = 3, Error = 4 };

struct SyncView {
  std::string handheld_text;
  std::string planet_text;
  std::string user_name;
  std::string password;
  std::optional<std::string> character_name;
  std::optional<std::string> version_text;
  std::optional<std::pair<std::string, std::string>> error_modal;  // title, message
  // Something the user is told once while the run goes on; OK only closes it.
  std::optional<std::pair<std::string, std::string>> notice_modal;  // title, message
  bool show_attached_note = false;
  bool show_signin = false;
  bool show_ejected_note = false;
  bool game_running = false;
  bool saving = false;
  bool play_enabled = false;
  ViewPhase phase = ViewPhase::Ready;
  std::uint8_t character_index = 8;  // 0..7, 8 = none; selects the theme colours
  std::uint8_t handheld_progress = 0;
  std::uint8_t server_progress = 0;
};

// Name of a character index 0..7 ("Brae" … "Quenby"); empty for any other index.
std::string_view character_name(std::uint8_t index);

// The idle screen: card texts, no progress, Play enabled, no modal or note, phase Ready.
// Keeps the user name, password and character index.
void reset_to_idle(SyncView& view);

// The state after the Play button (before the Start command is sent).
void begin_play(SyncView& view);

// Applies one event. Returns true when the frame must stop draining after it (handheld
// progress, downloading, saving, save complete), so each of these is drawn.
bool apply_event(SyncView& view, const pocklet_sync::SyncEvent& event);

}  // namespace pocklet_sync_gui
