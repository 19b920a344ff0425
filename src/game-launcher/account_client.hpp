#pragma once
// The account service client: create an account or change a password, one request and one
// reply over a TLS connection of its own, run on a short-lived thread per submit that sends
// exactly one AccountResult on the form's channel. A server too slow to answer is "The
// server did not answer in time" for the user, every other failure "Connection failed"; the
// reason (never a text the user typed) goes to the log at error level, target
// "game_launcher". Nothing cached, nothing retried.
//
// The service and the certificate it must chain to are settings: POCKLET_ACCOUNT_HOST ("host"
// or "host:port", "[IPv6 address]:port"; port 6678 when none is given) and
// POCKLET_ACCOUNT_ANCHOR (a certificate file, PEM or DER), each used when set and not empty.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "common/channel.hpp"
#include "game-launcher/account_request.hpp"
#include "game-launcher/background_work.hpp"
#include "game-launcher/tls_connection.hpp"

namespace game_launcher {

inline constexpr const char* kAccountHost = "accounts.pocklet.example";
inline constexpr std::uint16_t kAccountPort = 6678;
inline constexpr const char* kAccountHostVariable = "POCKLET_ACCOUNT_HOST";
inline constexpr const char* kAccountAnchorVariable = "POCKLET_ACCOUNT_ANCHOR";
// The certificate the account service's chain must lead to, shipped in the install tree.
inline constexpr const char* kAccountTrustAnchorName = "account-anchor.der";
// A reply larger than this is refused before anything is read or allocated.
inline constexpr std::size_t kMaxAccountReplyBytes = 16 * 1024;

// Where the account service is and how long each step and the whole request may wait. A
// service that accepts the connection and then stalls, or answers a byte now and then, ends
// in "The server did not answer in time" after a step's time-out or the request's deadline.
struct AccountEndpoint {
  std::string host = kAccountHost;
  std::uint16_t port = kAccountPort;
  std::filesystem::path trust_anchor;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds io_timeout{15'000};
  std::chrono::milliseconds request_deadline{30'000};
  std::size_t max_reply_bytes = kMaxAccountReplyBytes;
};

// The service from POCKLET_ACCOUNT_HOST, else the built-in name and port; the anchor from
// POCKLET_ACCOUNT_ANCHOR, else install root/"account-anchor.der".
AccountEndpoint default_account_endpoint(const std::filesystem::path& install_root);

using AccountSender = common::Sender<AccountResult>;
using AccountReceiver = common::Receiver<AccountResult>;

// The connection, not yet negotiated (the handshake runs with the first write); the
// request's deadline runs from here.
std::expected<TlsConnection, TlsError> account_connect(const AccountEndpoint& endpoint, std::stop_token stop = {});
// Why a request failed, for the log; `too_slow` when the server did not answer in time.
struct AccountFailure {
  std::string reason;
  bool too_slow = false;
};

// Writes one frame and reads one; the failure, also for a reply above the bound (whose
// payload is never read).
std::expected<AccountBytes, AccountFailure> account_exchange(TlsConnection& connection, const AccountBytes& payload,
                                                             std::size_t max_reply_bytes);

// One whole request and its result, on the calling thread; a failure's reason is logged.
AccountResult run_account_request(const AccountEndpoint& endpoint, const AccountBytes& payload,
                                  std::stop_token stop = {});

// One request on the calling thread; the result goes to the channel (dropped when the form
// has closed).
void create_account_request(const AccountSender& result_tx, const AccountEndpoint& endpoint, std::string username,
                            std::string password, std::stop_token stop = {});
void change_password_request(const AccountSender& result_tx, const AccountEndpoint& endpoint, std::string username,
                             std::string old_password, std::string new_password, std::stop_token stop = {});

// Start the request on a thread `work` owns, with copies of everything, and send its one
// result on `result_tx`. False when no thread could be started (the caller then shows
// "Connection failed" itself).
bool submit_create_account(BackgroundWork& work, AccountSender result_tx, AccountEndpoint endpoint,
                           std::string username, std::string password);
bool submit_change_password(BackgroundWork& work, AccountSender result_tx, AccountEndpoint endpoint,
                            std::string username, std::string old_password, std::string new_password);

// The same with a fresh channel whose receiving end the form keeps: closing the form drops it,
// and a late result is then discarded.
AccountReceiver start_create_account(BackgroundWork& work, AccountEndpoint endpoint, std::string username,
                                     std::string password);
AccountReceiver start_change_password(BackgroundWork& work, AccountEndpoint endpoint, std::string username,
                                      std::string old_password, std::string new_password);

}  // namespace game_launcher
