#include "game-launcher/account_client.hpp"

#include <system_error>
#include <thread>

namespace game_launcher {

namespace {

// Starts a detached thread; false when the system refused one.
template <class Body>
bool start_detached(Body body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

AccountEndpoint default_account_endpoint(const std::filesystem::path& install_root) {
  AccountEndpoint endpoint;
  endpoint.trust_anchor = install_root / kAccountTrustAnchorName;
  return endpoint;
}

std::expected<TlsConnection, TlsFailure> account_connect(const AccountEndpoint& endpoint) {
  return TlsConnection::connect(TlsClientOptions{endpoint.host, endpoint.port, endpoint.trust_anchor,
                                                 endpoint.connect_timeout, endpoint.io_timeout});
}

std::optional<AccountBytes> account_exchange(TlsConnection& connection, const AccountBytes& payload,
                                             std::size_t max_reply_bytes) {
  if (!connection.write_all(frame_payload(payload))) return std::nullopt;
  std::uint8_t header[4];
  if (!connection.read_exact(header)) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > max_reply_bytes) return std::nullopt;
  AccountBytes reply(length);
  if (!connection.read_exact(reply)) return std::nullopt;
  return reply;
}

AccountResult run_account_request(const AccountEndpoint& endpoint, const AccountBytes& payload) {
  const AccountResult failed{false, std::string(kConnectionFailed)};
  auto connection = account_connect(endpoint);
  if (!connection) return failed;
  auto reply = account_exchange(*connection, payload, endpoint.max_reply_bytes);
  if (!reply) return failed;
  return decode_account_reply(*reply).value_or(failed);
}

void create_account_request(const AccountSender& result_tx, const AccountEndpoint& endpoint, std::string username,
                            std::string password) {
  (void)result_tx.send(run_account_request(endpoint, encode_create_account(username, password)));
}

void change_password_request(const AccountSender& result_tx, const AccountEndpoint& endpoint, std::string username,
                             std::string old_password, std::string new_password) {
  (void)result_tx.send(
      run_account_request(endpoint, encode_change_password(username, old_password, new_password)));
}

bool submit_create_account(AccountSender result_tx, AccountEndpoint endpoint, std::string username,
                           std::string password) {
  return start_detached([tx = std::move(result_tx), endpoint = std::move(endpoint), username = std::move(username),
                         password = std::move(password)]() mutable {
    create_account_request(tx, endpoint, std::move(username), std::move(password));
  });
}

bool submit_change_password(AccountSender result_tx, AccountEndpoint endpoint, std::string username,
                            std::string old_password, std::string new_password) {
  return start_detached([tx = std::move(result_tx), endpoint = std::move(endpoint), username = std::move(username),
                         old_password = std::move(old_password), new_password = std::move(new_password)]() mutable {
    change_password_request(tx, endpoint, std::move(username), std::move(old_password), std::move(new_password));
  });
}

AccountReceiver start_create_account(AccountEndpoint endpoint, std::string username, std::string password) {
  auto [tx, rx] = common::channel<AccountResult>();
  if (!submit_create_account(tx, std::move(endpoint), std::move(username), std::move(password))) {
    (void)tx.send(AccountResult{false, std::string(kConnectionFailed)});
  }
  return std::move(rx);
}

AccountReceiver start_change_password(AccountEndpoint endpoint, std::string username, std::string old_password,
                                      std::string new_password) {
  auto [tx, rx] = common::channel<AccountResult>();
  if (!submit_change_password(tx, std::move(endpoint), std::move(username), std::move(old_password),
                              std::move(new_password))) {
    (void)tx.send(AccountResult{false, std::string(kConnectionFailed)});
  }
  return std::move(rx);
}

}  // namespace game_launcher
