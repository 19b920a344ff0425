#pragma once
// Owners of libpocklet handles in tests: the list or handle is released however the test ends.

#include <set>
#include <string>

#include "libpocklet/pocklet.h"

namespace pocklet_test {

struct ListGuard {
  pocklet_handheld** list = nullptr;
  ~ListGuard() { pocklet_handheld_destroy_all(list); }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (auto** it = list; it != nullptr && *it != nullptr; ++it) out.insert((*it)->name);
    return out;
  }
};

struct HandleGuard {
  pocklet_handheld* handle;
  ~HandleGuard() { pocklet_handheld_destroy(handle); }
};

}  // namespace pocklet_test
