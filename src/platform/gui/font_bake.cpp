/*
 * Starts the bake in the constructor; wait() or the destructor, whichever runs first, joins the
 * thread, which makes fonts_ readable without a lock.
 */
#include "platform/gui/font_bake.hpp"

#include <utility>

namespace platform::gui {

FontBake::FontBake(FontRequest request) : request_(std::move(request)), atlas_(std::make_unique<ImFontAtlas>()) {
  thread_ = std::thread([this] { fonts_ = std::make_shared<FontSet>(*atlas_, request_); });
}

FontBake::~FontBake() {
  if (thread_.joinable()) thread_.join();
}

ImFontAtlas& FontBake::wait() {
  if (thread_.joinable()) thread_.join();
  return *atlas_;
}

}  // namespace platform::gui
