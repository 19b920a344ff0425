#pragma once
// The update service over HTTPS: a static file tree under one base URL.
//   {base}/{platform}/current                    the published version, 64 hex characters
//   {base}/{platform}/manifests/{version}.json   the manifest of a version
//   {base}/objects/{hash}                        raw object content, shared by all platforms
// Only https:// addresses are followed; plain http is allowed to a loopback host only (tests
// run a local server), and redirects must stay on https. Every body has a cap, and a server
// that stops sending ends the request after the low-speed window instead of blocking.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "update-client/update_source.hpp"

namespace update_client {

inline constexpr const char* kUserAgent = "update-client/0.1.0";

struct HttpOptions {
  // A CA bundle to trust instead of the system's bundle file (a test CA; or a private
  // mirror's), read once when the source is made. One that is not a regular file of at most
  // 16 MiB, or cannot be read, fails every request as Network "the trust anchor {path} ...".
  std::optional<std::filesystem::path> ca_file;
  long connect_timeout_seconds = 30;
  long max_redirects = 5;
  // A transfer slower than this many bytes per second for the whole window is ended.
  long low_speed_bytes_per_second = 1;
  long low_speed_window_seconds = 60;
  std::uint64_t max_current_bytes = 4 * 1024;
  std::uint64_t max_manifest_bytes = 64ull * 1024 * 1024;
  // The longest object body taken, whatever size the release declares: a larger declared
  // size is refused by the update run before any download, and a body longer than this (or
  // than its declared size) is cut off and refused.
  std::uint64_t max_object_bytes = 4ull * 1024 * 1024 * 1024;
  // Once a stop is requested the request in progress ends at once and no new one starts;
  // both fail with Network "{url}: cancelled".
  std::stop_token stop;
};

// The body of "{platform}/current": UTF-8 holding 64 hex characters, white space around them
// allowed. Anything else is Decode.
std::expected<Hash, UpdateError> parse_current_body(std::span<const std::uint8_t> body);

class HttpSource final : public UpdateSource {
 public:
  // `base_url` loses every trailing "/".
  explicit HttpSource(std::string base_url, HttpOptions options = {});
  ~HttpSource() override;
  HttpSource(const HttpSource&) = delete;
  HttpSource& operator=(const HttpSource&) = delete;

  const std::string& base_url() const { return base_url_; }

  // GET of "{base}/{path}" with the whole body read; a transport failure or a status of 400
  // or more is Network, a failure while reading the body is Io, a body above `max_bytes`
  // is Decode.
  std::expected<Bytes, UpdateError> get(const std::string& path, std::uint64_t max_bytes);

  std::expected<Hash, UpdateError> current(Platform platform) override;
  std::expected<Manifest, UpdateError> manifest(Platform platform, const Hash& version) override;
  // A failure while the body arrives is Network; a sink that ends the transfer makes it Other.
  std::expected<void, UpdateError> fetch_object(const Hash& hash, std::optional<std::uint64_t> max_size,
                                                const ChunkSink& sink) override;
  std::uint64_t max_object_bytes() const override { return options_.max_object_bytes; }

 private:
  struct Transfer;
  // The body whole, or nothing when a sink takes it piece by piece.
  std::expected<Bytes, UpdateError> request(const std::string& path, std::uint64_t max_bytes, const ChunkSink* sink,
                                            bool body_failure_is_io);

  std::string base_url_;
  HttpOptions options_;
  struct Curl;
  std::unique_ptr<Curl> curl_;
};

// Whether an update address may be used: https anywhere, http only to a loopback host.
bool update_url_allowed(const std::string& url);

}  // namespace update_client
