#pragma once
// The account service client: create an account or change a password, one request and one
// reply over a TLS connection of its own, run on a short-lived thread per submit that sends
// exactly one AccountResult on the form's channel. Nothing is logged on this path (passwords
// pass through it), nothing cached, nothing retried.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/channel.hpp"
#include "game-launcher/account_request.hpp"
#include "game-launcher/tls_connection.hpp"

namespace game_launcher {

inline constexpr const char* kAccountHost = "accounts.pocklet.example";
inline constexpr std::uint16_t kAccountPort = 6678;
// The certificate the account service's chain must lead to, shipped in the install tree.
inline constexpr const char* kAccountTrustAnchorName = "account-anchor.der";
// A reply larger than this is refused before anything is read or allocated.
inline constexpr std::size_t kMaxAccountReplyBytes = 16 * 1024;

// Where the account service is and how long each step may wait. A service that accepts the
// connection and never answers ends in "Connection failed" after the time-outs.
struct AccountEndpoint {
  std::string host = kAccountHost;
  std::uint16_t port = kAccountPort;
  std::filesystem::path trust_anchor;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds io_timeout{15'000};
  std::size_t max_reply_bytes = kMaxAccountReplyBytes;
};

// The defaults, trusting install root/"account-anchor.der".
AccountEndpoint default_account_endpoint(const std::filesystem::path& install_root);

using AccountSender = common::Sender<AccountResult>;
using AccountReceiver = common::Receiver<AccountResult>;

// The connection, not yet negotiated (the handshake runs with the first write).
std::expected<TlsConnection, TlsFailure> account_connect(const AccountEndpoint& endpoint);
// Writes one frame and reads one; nothing on any failure or a reply above the bound.
std::optional<AccountBytes> account_exchange(TlsConnection& connection, const AccountBytes& payload,
                                             std::size_t max_reply_bytes);

// One whole request and its result, on the calling thread.
AccountResult run_account_request(const AccountEndpoint& endpoint, const AccountBytes& payload);

// One request on the calling thread; the result goes to the channel (dropped when the form
// has closed).
void create_account_request(const AccountSender& result_tx, const AccountEndpoint& endpoint, std::string username,
                            std::string password);
void change_password_request(const AccountSender& result_tx, const AccountEndpoint& endpoint, std::string username,
                             std::string old_password, std::string new_password);

// Start the request on its own never-joined thread with copies of everything, and send its
// one result on `result_tx`. False when no thread could be started (the caller then shows
// "Connection failed" itself).
bool submit_create_account(AccountSender result_tx, AccountEndpoint endpoint, std::string username,
                           std::string password);
bool submit_change_password(AccountSender result_tx, AccountEndpoint endpoint, std::string username,
                            std::string old_password, std::string new_password);

// The same with a fresh channel whose receiving end the form keeps: closing the form drops it,
// and a late result is then discarded.
AccountReceiver start_create_account(AccountEndpoint endpoint, std::string username, std::string password);
AccountReceiver start_change_password(AccountEndpoint endpoint, std::string username, std::string old_password,
                                      std::string new_password);

}  // namespace game_launcher
