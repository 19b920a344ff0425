#pragma once
// A program that holds a secret in memory (the sync program holds the user's password while a
// run lasts) must not leave it in a core file: it turns core dumps off for itself.

namespace platform {

// Sets the process's core file size limit, soft and hard, to 0, so neither a crash nor a later
// change of the soft limit writes a core file. Returns 0, or the errno of the failure.
int disable_core_dumps();

}  // namespace platform
