/*
 * Splits a path at its slashes in one pass; the returned views point into the caller's text, which
 * must outlive them.
 */
#include "update-client/path_segments.hpp"

namespace update_client {

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    // The last segment has no slash after it, so the loop ends here, once that segment is kept.
    if (end == std::string_view::npos) return segments;
    start = end + 1;
  }
}

}  // namespace update_client
