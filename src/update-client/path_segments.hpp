#pragma once
// Manifest paths as their segments: "/" separates them, and empty and "." segments name
// nothing, so "a//./b" and "a/b" are one path. ".." is kept; each caller decides what a
// climb means to it.

#include <string_view>
#include <vector>

namespace update_client {

// The segments of `path`, viewing into it.
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace update_client
