#include "platform/privilege.hpp"

#include <unistd.h>

namespace platform {

uid_t drop_to_real_user() {
  const uid_t real = ::getuid();
  // Fails only when the id is neither the real nor the saved one, which cannot be here.
  (void)::seteuid(real);
  return real;
}

RootSection::RootSection() : previous_(::geteuid()) {
  elevated_ = previous_ == 0 || ::seteuid(0) == 0;
}

RootSection::~RootSection() {
  if (previous_ != 0 && elevated_) (void)::seteuid(previous_);
}

}  // namespace platform
