// Loaded with LD_PRELOAD into a program under test: a name server that never answers. A lookup
// of STALLED_NAME never returns (no stop or time-out reaches it); it first creates the file
// named by $STALLED_LOOKUP_MARK, so the test knows the lookup has begun. Every other name goes
// to the system's resolver.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
  if (node != nullptr && std::strcmp(node, STALLED_NAME) == 0) {
    if (const char* mark = std::getenv("STALLED_LOOKUP_MARK")) {
      const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    for (;;) ::pause();
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, found);
}
