#pragma once
// Where versions, manifests and objects come from. The update run asks through this
// interface only; HttpSource is the implementation over HTTPS, tests may add their own.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "update-client/hash.hpp"
#include "update-client/manifest.hpp"
#include "update-client/update_error.hpp"

namespace update_client {

using Bytes = std::vector<std::uint8_t>;
// Takes each piece of a body as it arrives; false ends the transfer.
using ChunkSink = std::function<bool(std::span<const std::uint8_t>)>;

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // The version the service currently publishes for a platform.
  virtual std::expected<Hash, UpdateError> current(Platform platform) = 0;
  // The manifest of a version, already checked: it hashes to its own version hash and that
  // hash is the version asked for.
  virtual std::expected<Manifest, UpdateError> manifest(Platform platform, const Hash& version) = 0;
  // An object's body, handed to `sink` piece by piece as it arrives, never held whole (not
  // checked against the hash; the caller does that). A body longer than `max_size` (the size
  // the release declares) or than max_object_bytes() is cut off and refused. A sink that
  // returns false ends the transfer, which then fails; the sink knows why.
  virtual std::expected<void, UpdateError> fetch_object(const Hash& hash, std::optional<std::uint64_t> max_size,
                                                        const ChunkSink& sink) = 0;
  // The longest object body this source hands over; the update run refuses a release that
  // declares a larger object before fetching anything.
  virtual std::uint64_t max_object_bytes() const = 0;
};

}  // namespace update_client
