#pragma once
// The Friends dialog: the two infrared modes (another window on this computer, or a friend
// through the relay), drawn from plain state. The panel returns what the user asked for; the
// application carries it out (settings, commands to the link thread, the clipboard, toasts).

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/ir_port.hpp"
#include "desktop/friends_state.hpp"
#include "desktop/settings.hpp"
#include "platform/gui/context.hpp"

namespace desktop {

struct FriendsView {
  IrMode mode = IrMode::Local;
  std::string relay;          // as stored in the settings
  bool running = false;       // a save runs
  bool link_ready = false;    // the link thread's handle has arrived
  IrStatusView status;
  std::chrono::steady_clock::time_point now;
  std::function<std::vector<IrAdvert>()> scan;  // the advert folder, read when due
};

namespace friends_action {
struct SetMode { IrMode mode; };
struct SaveRelay { std::string relay; };  // already trimmed
struct Send { core::IrCommand command; };
struct Copy { std::string text; };
}  // namespace friends_action
using FriendsAction =
    std::variant<friends_action::SetMode, friends_action::SaveRelay, friends_action::Send, friends_action::Copy>;

inline constexpr float kFriendsWidth = 380;

// The dialog's content, drawn into the current window (the dialog host's modal window).
std::vector<FriendsAction> friends_panel_ui(const platform::gui::Context& ctx, const FriendsView& view,
                                            FriendsState& state);

}  // namespace desktop
