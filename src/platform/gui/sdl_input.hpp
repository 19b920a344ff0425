#pragma once
// The window system's input events as the layer's own: the raw events an application's input
// hook sees and edits, and the queued input events the frames take (see input_queue.hpp).

#include "platform/gui/input_queue.hpp"
#include "platform/gui/window.hpp"

#include <SDL.h>

#include <vector>

namespace platform::gui {

RawInputEvent classify(const SDL_Event& e, float zoom, std::size_t native_index);
// A native event for a raw event an input hook added (a pointer move or button).
SDL_Event to_native(const RawInputEvent& r, float zoom, Uint32 window_id);
// Appends the queued input events of a native one (a key event whose modifiers changed gives a
// modifier event first); returns false when the event is not input the queue carries.
bool queue_input(const SDL_Event& e, unsigned& last_modifiers, InputQueue& queue);

}  // namespace platform::gui
