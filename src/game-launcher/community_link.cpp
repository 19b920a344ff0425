#include "game-launcher/community_link.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/desktop_open.hpp"

namespace game_launcher {

LinkResult open_community_link(const std::string& link) {
  auto opened = platform::run_desktop_open(link);
  if (opened) return std::nullopt;
  return fmt::format("Could not open the Hearthline invite.\n\n{}\n\n{}", link, opened.error());
}

common::Receiver<LinkResult> start_open_community_link(std::string link) {
  auto [tx, rx] = common::channel<LinkResult>();
  try {
    std::thread([tx, link] { (void)tx.send(open_community_link(link)); }).detach();
  } catch (const std::system_error& error) {
    (void)tx.send(fmt::format("Could not open the Hearthline invite.\n\n{}\n\n{}", link, error.what()));
  }
  return std::move(rx);
}

}  // namespace game_launcher
