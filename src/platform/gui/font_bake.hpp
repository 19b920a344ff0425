#pragma once
// A window's fonts baked on a thread of their own while the window and its GL context open:
// under a software rasteriser each takes a good part of a start-up. The atlas is this
// object's and is lent to the toolkit's context, which may be made only once wait() returned
// (the toolkit's allocations count into the current context, so none may happen on two
// threads once there is one).

#include "platform/gui/fonts.hpp"

#include <imgui.h>

#include <memory>
#include <thread>

namespace platform::gui {

class FontBake {
 public:
  explicit FontBake(FontRequest request);
  ~FontBake();  // waits for the bake
  FontBake(const FontBake&) = delete;
  FontBake& operator=(const FontBake&) = delete;

  // Waits for the bake to end; the atlas outlives any context that shares it.
  ImFontAtlas& wait();
  const FontRequest& request() const { return request_; }
  // The baked fonts, after wait().
  std::shared_ptr<FontSet> fonts() const { return fonts_; }

 private:
  FontRequest request_;
  std::unique_ptr<ImFontAtlas> atlas_;
  std::shared_ptr<FontSet> fonts_;
  std::thread thread_;
};

}  // namespace platform::gui
