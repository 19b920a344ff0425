#include "platform/core_dumps.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace platform {

int disable_core_dumps() {
  const rlimit none{0, 0};
  return ::setrlimit(RLIMIT_CORE, &none) == 0 ? 0 : errno;
}

}  // namespace platform
