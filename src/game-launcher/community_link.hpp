#pragma once
// The community card's link, opened by the desktop's opener on a short-lived thread that
// waits for the opener and sends one result; the window shows a failure in its error modal.

#include <optional>
#include <string>

#include "common/channel.hpp"

namespace game_launcher {

inline constexpr const char* kCommunityLink = "https://hearthline.pocklet.example/invite";
inline constexpr const char* kCommunityErrorTitle = "Couldn't Open Link";

// Nothing when the link opened; otherwise the error modal's message:
// "Could not open the Hearthline invite.\n\n{link}\n\n{error}".
using LinkResult = std::optional<std::string>;

// The opener's run on the calling thread.
LinkResult open_community_link(const std::string& link);

// Runs it on its own never-joined thread; the result arrives on the returned channel.
common::Receiver<LinkResult> start_open_community_link(std::string link);

}  // namespace game_launcher
