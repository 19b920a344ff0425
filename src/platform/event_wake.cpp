#include "platform/event_wake.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

void EventWake::Ring::operator()() const noexcept {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  (void)::write(fd, &one, sizeof one);  // non-blocking; a counter that is already set stays set
}

EventWake::EventWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void EventWake::clear() const {
  std::uint64_t count = 0;
  if (fd_.get() >= 0) (void)::read(fd_.get(), &count, sizeof count);
}

}  // namespace platform
