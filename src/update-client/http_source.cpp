#include "update-client/http_source.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "platform/signals.hpp"

namespace update_client {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL (required on a worker thread) libcurl leaves SIGPIPE alone, and a
    // TLS write to a server that has gone would end the process; the suite ignores it.
    platform::ignore_sigpipe();
  });
}

bool host_is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> split_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<UrlParts> parts;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      parts = UrlParts{scheme, host};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return parts;
}

// A bundle of a few hundred certificates is well under 1 MiB.
constexpr std::size_t kMaxTrustAnchorBytes = 16 * 1024 * 1024;

// The bundle's bytes, read here rather than by the TLS library: a FIFO in its place is never
// waited on, and a device or folder is refused instead of read without end.
std::expected<std::string, std::string> read_trust_anchor(const std::filesystem::path& path) {
  auto bytes = common::read_file_capped(path, kMaxTrustAnchorBytes);
  if (bytes) return std::move(*bytes);
  std::string reason;
  if (bytes.error().code == std::errc::invalid_argument) {
    reason = "is not a regular file";
  } else if (bytes.error().code == std::errc::file_too_large) {
    reason = fmt::format("is larger than {} bytes", kMaxTrustAnchorBytes);
  } else {
    reason = "cannot be read: " + common::os_error_message(bytes.error().code.value());
  }
  return std::unexpected(fmt::format("the trust anchor {} {}", path.string(), reason));
}

}  // namespace

bool update_url_allowed(const std::string& url) {
  auto parts = split_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && host_is_loopback(parts->host);
}

struct HttpSource::Curl {
  CURL* easy = nullptr;
  // Transfers run through a multi handle (which also keeps the idle connection) so that a
  // stop can wake the wait for the network from another thread.
  CURLM* multi = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  // The CA bundle the handle trusts (it keeps no copy), or why it could not be read.
  std::string trust_anchor;
  std::optional<std::string> trust_problem;
  ~Curl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // Runs the easy handle's transfer to its end; nothing when a stop ended it first.
  std::optional<CURLcode> perform(const std::stop_token& stop) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    std::optional<CURLcode> result;
    {
      std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
      for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        if (result) break;
        if (running == 0) {
          result = CURLE_GOT_NOTHING;
          break;
        }
        if (stop.stop_requested()) break;
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          break;
        }
      }
    }
    curl_multi_remove_handle(multi, easy);
    return result;
  }
};

// What one request does with the body as it arrives: collects it whole (the small bodies:
// current, manifests) or hands each piece to a sink (objects).
struct HttpSource::Transfer {
  Bytes body;
  std::uint64_t received = 0;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  bool sink_refused = false;
  const ChunkSink* sink = nullptr;
  CURL* easy = nullptr;

  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (self->received + n > self->max_bytes) {
      self->too_large = true;
      return 0;  // ends the transfer with a write error
    }
    self->received += n;
    const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(data), n);
    if (self->sink != nullptr) {
      if (n > 0 && !(*self->sink)(piece)) {
        self->sink_refused = true;
        return 0;
      }
      return n;
    }
    if (self->body.capacity() == 0) {
      // One allocation of the announced length (within the cap), not a doubling series.
      curl_off_t length = -1;
      if (curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
        self->body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length), self->max_bytes)));
      }
    }
    self->body.insert(self->body.end(), piece.begin(), piece.end());
    return n;
  }
};

HttpSource::HttpSource(std::string base_url, HttpOptions options)
    : base_url_(std::move(base_url)), options_(std::move(options)), curl_(std::make_unique<Curl>()) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
  global_init_once();
  curl_->easy = curl_easy_init();
  curl_->multi = curl_multi_init();
  CURL* easy = curl_->easy;
  if (easy == nullptr || curl_->multi == nullptr) return;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curl_->error);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options_.max_redirects);
  // Plain http is reached only for a loopback base; a redirect never leaves https.
  bool plain_ok = base_url_.starts_with("http://") && update_url_allowed(base_url_);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, plain_ok ? "http,https" : "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes_per_second);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.low_speed_window_seconds);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) {
    auto bundle = read_trust_anchor(*options_.ca_file);
    if (bundle) {
      curl_->trust_anchor = std::move(*bundle);
      curl_blob blob{curl_->trust_anchor.data(), curl_->trust_anchor.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      // The named anchor replaces the system's store: its folder of certificates too, which
      // libcurl would otherwise still consult.
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    } else {
      curl_->trust_problem = std::move(bundle.error());
    }
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
}

HttpSource::~HttpSource() = default;

std::expected<Bytes, UpdateError> HttpSource::request(const std::string& path, std::uint64_t max_bytes,
                                                      const ChunkSink* sink, bool body_failure_is_io) {
  std::string url = fmt::format("{}/{}", base_url_, path);
  if (!update_url_allowed(url)) {
    return std::unexpected(
        NetworkError{fmt::format("{}: only https addresses are followed (plain http only to a loopback host)", url)});
  }
  if (curl_->easy == nullptr || curl_->multi == nullptr) {
    return std::unexpected(NetworkError{"the HTTP client could not be set up"});
  }
  if (curl_->trust_problem) return std::unexpected(NetworkError{*curl_->trust_problem});
  if (options_.stop.stop_requested()) return std::unexpected(NetworkError{fmt::format("{}: cancelled", url)});
  Transfer transfer;
  transfer.max_bytes = max_bytes;
  transfer.sink = sink;
  transfer.easy = curl_->easy;
  curl_->error[0] = '\0';
  curl_easy_setopt(curl_->easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_->easy, CURLOPT_WRITEDATA, &transfer);
  const std::optional<CURLcode> performed = curl_->perform(options_.stop);
  curl_easy_setopt(curl_->easy, CURLOPT_WRITEDATA, nullptr);
  if (!performed) return std::unexpected(NetworkError{fmt::format("{}: cancelled", url)});
  const CURLcode code = *performed;
  if (transfer.sink_refused) return std::unexpected(OtherError{fmt::format("{}: the receiver ended the transfer", url)});
  if (transfer.too_large) {
    return std::unexpected(DecodeError{fmt::format("{}: response body exceeds the limit of {} bytes", url, max_bytes)});
  }
  if (code == CURLE_OK) {
    // A 1xx-3xx answer that is not followed further is not a body we asked for.
    long status = 0;
    curl_easy_getinfo(curl_->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) return std::move(transfer.body);
    return std::unexpected(NetworkError{fmt::format("{}: unexpected status {}", url, status)});
  }
  std::string text = curl_->error[0] != '\0' ? std::string(curl_->error) : std::string(curl_easy_strerror(code));
  text = fmt::format("{}: {}", url, text);
  // Once a successful status line has arrived, what fails is the reading of the body.
  long status = 0;
  curl_easy_getinfo(curl_->easy, CURLINFO_RESPONSE_CODE, &status);
  bool in_body = status >= 200 && status < 300;
  if (in_body && body_failure_is_io) {
    return std::unexpected(io_error(std::make_error_code(std::errc::io_error), std::move(text)));
  }
  return std::unexpected(NetworkError{std::move(text)});
}

std::expected<Bytes, UpdateError> HttpSource::get(const std::string& path, std::uint64_t max_bytes) {
  return request(path, max_bytes, nullptr, true);
}

std::expected<Hash, UpdateError> parse_current_body(std::span<const std::uint8_t> body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!common::utf8::is_valid(text)) return std::unexpected(DecodeError{"invalid utf-8 in the published version"});
  auto hash = parse_hash_hex(common::utf8::trim_white_space(text));
  if (!hash) return std::unexpected(DecodeError{"invalid hash: expected 64 hex characters"});
  return *hash;
}

std::expected<Hash, UpdateError> HttpSource::current(Platform platform) {
  auto body = get(fmt::format("{}/current", platform_name(platform)), options_.max_current_bytes);
  if (!body) return std::unexpected(body.error());
  return parse_current_body(*body);
}

std::expected<Manifest, UpdateError> HttpSource::manifest(Platform platform, const Hash& version) {
  auto body = get(fmt::format("{}/manifests/{}.json", platform_name(platform), hash_to_hex(version)),
                  options_.max_manifest_bytes);
  if (!body) return std::unexpected(body.error());
  auto parsed = parse_manifest(std::span<const std::uint8_t>(*body));
  if (!parsed) return std::unexpected(DecodeError{parsed.error()});
  if (!compute_version_hash(*parsed)) return std::unexpected(DecodeError{"manifest version_hash does not match its entries"});
  if (parsed->version_hash != version) return std::unexpected(DecodeError{"served manifest is for a different version"});
  return std::move(*parsed);
}

std::expected<void, UpdateError> HttpSource::fetch_object(const Hash& hash, std::optional<std::uint64_t> max_size,
                                                          const ChunkSink& sink) {
  // A declared size never lifts the cap: an endless body would fill the disk.
  const std::uint64_t cap = std::min(max_size.value_or(options_.max_object_bytes), options_.max_object_bytes);
  auto fetched = request(fmt::format("objects/{}", hash_to_hex(hash)), cap, &sink, false);
  if (!fetched) return std::unexpected(fetched.error());
  return {};
}

}  // namespace update_client
