/*
 * Carries an account request from the form to the service and back. The start functions make a
 * channel and hand its sender to a submit function, whose worker encodes the texts, connects,
 * exchanges one frame each way, decodes the reply and sends the result. Failures travel as
 * AccountFailure up to run_account_request, the one place that logs them and picks the user's
 * message. The worker owns copies of its inputs and shares only the channel and the stop token
 * with the outside.
 */
#include "game-launcher/account_client.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "common/log.hpp"

namespace game_launcher {

namespace {

constexpr const char* kLogTarget = "game_launcher";

// "host", "host:port" or "[address]:port"; a value whose port does not read as one is
// taken whole as the host name, which then fails to resolve (and the log says so).
void read_service(std::string_view value, AccountEndpoint& endpoint) {
  // The port stays empty unless one is found, and an empty port, as in "host:" or "[::1]", leaves
  // endpoint.port as it was.
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    // "[::1]:7000" gives host "::1" and port "7000". Anything but a colon after the bracket leaves
    // the value whole.
    const auto close = value.find(']');
    if (close != std::string_view::npos && (close + 1 == value.size() || value[close + 1] == ':')) {
      host = value.substr(1, close - 1);
      if (close + 1 < value.size()) port = value.substr(close + 2);
    }
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos && value.rfind(':') == colon) {
    // Reached only with exactly one colon: a bare IPv6 address such as ::1 has more and stays
    // whole as the host.
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (!port.empty()) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The end check refuses trailing characters such as "80x", and the range check refuses 0 and
    // 70000, which would not fit the 16-bit port.
    if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
      endpoint.host = std::string(value);
      return;
    }
    endpoint.port = static_cast<std::uint16_t>(number);
  }
  endpoint.host = std::string(host);
}

// Only a time-out counts as too slow, which later selects the message the user sees.
AccountFailure account_failure(const TlsError& error) {
  return AccountFailure{tls_error_text(error), error.kind == TlsFailure::TimedOut};
}

// A variable set to nothing counts as unset. The pointer belongs to the environment, so copy the
// text before anything changes that variable.
const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

// Host and anchor are chosen independently, so one may be overridden without the other; time
// limits and the reply bound keep their defaults.
AccountEndpoint default_account_endpoint(const std::filesystem::path& install_root) {
  AccountEndpoint endpoint;
  if (const char* service = setting(kAccountHostVariable)) read_service(service, endpoint);
  if (const char* anchor = setting(kAccountAnchorVariable)) {
    endpoint.trust_anchor = anchor;
  } else {
    endpoint.trust_anchor = install_root / kAccountTrustAnchorName;
  }
  return endpoint;
}

std::expected<TlsConnection, TlsError> account_connect(const AccountEndpoint& endpoint, std::stop_token stop) {
  TlsClientOptions options;
  options.host = endpoint.host;
  options.port = endpoint.port;
  options.trust_anchor = endpoint.trust_anchor;
  options.connect_timeout = endpoint.connect_timeout;
  options.io_timeout = endpoint.io_timeout;
  // A fixed point in time, shared by every later step: with the default 30 seconds, a connect that
  // takes 9 leaves 21 for the handshake, the write and the reads.
  options.deadline = std::chrono::steady_clock::now() + endpoint.request_deadline;
  options.stop = std::move(stop);
  return TlsConnection::connect(options);
}

std::expected<AccountBytes, AccountFailure> account_exchange(TlsConnection& connection, const AccountBytes& payload,
                                                             std::size_t max_reply_bytes) {
  if (auto wrote = connection.write_all(frame_payload(payload)); !wrote) {
    return std::unexpected(account_failure(wrote.error()));
  }
  std::uint8_t header[4];
  if (auto got = connection.read_exact(header); !got) return std::unexpected(account_failure(got.error()));
  // Big-endian: 00 00 01 02 is 258. Each byte is widened first, because a plain uint8_t would be
  // promoted to int and a shift by 24 could reach its sign bit.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Must come before the buffer is made, as the four bytes can claim almost 4 GiB. A reply of
  // exactly the limit is accepted.
  if (length > max_reply_bytes) {
    return std::unexpected(
        AccountFailure{fmt::format("the reply of {} bytes exceeds the limit of {}", length, max_reply_bytes)});
  }
  // A length of 0 gives an empty reply, which decode_account_reply then refuses.
  AccountBytes reply(length);
  if (auto got = connection.read_exact(reply); !got) return std::unexpected(account_failure(got.error()));
  return reply;
}

AccountResult run_account_request(const AccountEndpoint& endpoint, const AccountBytes& payload,
                                  std::stop_token stop) {
  // Reads stop by reference after the connection is made, so stop is copied into account_connect
  // below and must not be moved.
  const auto fail = [&](const AccountFailure& why) {
    // A request the closing launcher stopped has no one to tell.
    if (!stop.stop_requested()) {
      // Logs the endpoint and the reason but never the payload, which holds the passwords.
      common::log::error(kLogTarget, "account request to {} port {} failed: {}", endpoint.host, endpoint.port,
                         why.reason);
    }
    // A stopped request still returns a result, so its sender has one to send.
    return AccountResult{false, std::string(why.too_slow ? kServerTooSlow : kConnectionFailed)};
  };
  auto connection = account_connect(endpoint, stop);
  if (!connection) return fail(account_failure(connection.error()));
  auto reply = account_exchange(*connection, payload, endpoint.max_reply_bytes);
  if (!reply) return fail(reply.error());
  auto result = decode_account_reply(*reply);
  // too_slow stays false here, so the user sees "Connection failed".
  if (!result) return fail({"the reply is malformed"});
  // A refusal by the service also ends here: ok is false, with the service's own message, and
  // nothing is logged.
  return *result;
}

void create_account_request(const AccountSender& result_tx, const AccountEndpoint& endpoint, std::string username,
                            std::string password, std::stop_token stop) {
  (void)result_tx.send(run_account_request(endpoint, encode_create_account(username, password), std::move(stop)));
}

void change_password_request(const AccountSender& result_tx, const AccountEndpoint& endpoint, std::string username,
                             std::string old_password, std::string new_password, std::stop_token stop) {
  (void)result_tx.send(run_account_request(endpoint, encode_change_password(username, old_password, new_password),
                                           std::move(stop)));
}

bool submit_create_account(BackgroundWork& work, AccountSender result_tx, AccountEndpoint endpoint,
                           std::string username, std::string password) {
  // The lambda owns everything it uses, so the caller's objects may go away while it runs. It is
  // mutable because it moves its captured strings out, and so is good for a single call.
  return work.start([tx = std::move(result_tx), endpoint = std::move(endpoint), username = std::move(username),
                     password = std::move(password)](std::stop_token stop) mutable {
    create_account_request(tx, endpoint, std::move(username), std::move(password), std::move(stop));
  });
}

bool submit_change_password(BackgroundWork& work, AccountSender result_tx, AccountEndpoint endpoint,
                            std::string username, std::string old_password, std::string new_password) {
  return work.start([tx = std::move(result_tx), endpoint = std::move(endpoint), username = std::move(username),
                     old_password = std::move(old_password),
                     new_password = std::move(new_password)](std::stop_token stop) mutable {
    // tx and endpoint are passed by reference and live in the lambda until the request returns.
    change_password_request(tx, endpoint, std::move(username), std::move(old_password), std::move(new_password),
                            std::move(stop));
  });
}

AccountReceiver start_create_account(BackgroundWork& work, AccountEndpoint endpoint, std::string username,
                                     std::string password) {
  auto [tx, rx] = common::channel<AccountResult>();
  // Passes a copy of tx, so the local one can still report that no thread started. The worker
  // never ran in that case, so the form gets exactly one result either way.
  if (!submit_create_account(work, tx, std::move(endpoint), std::move(username), std::move(password))) {
    (void)tx.send(AccountResult{false, std::string(kConnectionFailed)});
  }
  // rx names a part of the pair, not a local variable of its own, so a plain return would not move
  // it.
  return std::move(rx);
}

AccountReceiver start_change_password(BackgroundWork& work, AccountEndpoint endpoint, std::string username,
                                      std::string old_password, std::string new_password) {
  auto [tx, rx] = common::channel<AccountResult>();
  // The same fallback as in start_create_account: tx is copied, not moved, because it is needed
  // again if the start fails.
  if (!submit_change_password(work, tx, std::move(endpoint), std::move(username), std::move(old_password),
                              std::move(new_password))) {
    (void)tx.send(AccountResult{false, std::string(kConnectionFailed)});
  }
  return std::move(rx);
}

}  // namespace game_launcher
