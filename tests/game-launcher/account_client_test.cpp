// The account client against a TLS server on loopback whose certificates come from a CA made
// at test time: the bytes on the wire, the reply table, whom it trusts, and how long it waits.

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "game-launcher/account_client.hpp"
#include "platform/unique_fd.hpp"
#include "scratch/scratch.hpp"
#include "servers/account_server.hpp"
#include "test-paths/test_paths.hpp"

namespace {

using namespace game_launcher;
using launcher_test::account_pki;
using launcher_test::AccountServer;
using launcher_test::Bytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Trust, connection and malformed-reply failures must all give exactly this result; only running
// out of time gives kTooSlow. AccountResult compares both the flag and the text, so the wording is
// checked too.
const AccountResult kFailed{false, "Connection failed"};
const AccountResult kTooSlow{false, "The server did not answer in time"};

// Before OpenSSL reads its configuration: a system policy that would allow TLS 1.0 and 1.1,
// so the client's own settings are what is tested.
const bool kLenientPolicy = ::setenv("OPENSSL_CONF", test_paths::value("LENIENT_OPENSSL_CONF").c_str(), 1) == 0;

// An endpoint for the loopback server that trusts the test CA. Its time-outs are long so that a
// slow machine does not fail unrelated tests; a test about time sets its own shorter ones. The
// request deadline keeps its default.
AccountEndpoint endpoint_for(const AccountServer& server, std::string host = "127.0.0.1") {
  AccountEndpoint endpoint;
  endpoint.host = std::move(host);
  endpoint.port = static_cast<std::uint16_t>(server.port());
  endpoint.trust_anchor = account_pki().ca_der;
  endpoint.connect_timeout = 10s;
  endpoint.io_timeout = 20s;
  return endpoint;
}

// Answers every request with the same bytes.
AccountServer::Handler answer(Bytes reply) {
  // The reply is captured by value because the handler runs after this function has returned and
  // its parameter is gone. Nothing is sent when no whole request frame arrives.
  return [reply](AccountServer::Session& session) {
    if (session.read_frame()) session.send(reply);
  };
}

// The one result of a request started on its own thread, as the form receives it.
AccountResult await(AccountReceiver& rx) {
  // The wait is longer than the default 30 s request deadline, so a result that never comes is
  // reported as a failure here and does not hang the test.
  auto result = rx.recv_for(60s);
  EXPECT_TRUE(result.has_value()) << "no result arrived";
  // The placeholder lets the caller's comparison fail as well, without dereferencing an empty
  // optional.
  return result ? *result : AccountResult{false, "<none>"};
}

// Builds a text as the payload carries it: its byte count in 8 bytes, lowest first, then the bytes
// themselves. "abcd" becomes 04, seven zeros, then a b c d. The size is widened to 64 bits before
// shifting because the last shift is by 56.
Bytes text_field(std::string_view text) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(std::uint64_t{text.size()} >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

TEST(AccountClient, RequestsGoOutAsOneFrameWithTheTextsAsTyped) {
  // Every request gets this same reply, so the password change below also reports "Account
  // created". What this test checks is the bytes the server received.
  AccountServer server(answer(launcher_test::reply_frame(1, "Account created")));

  BackgroundWork work;
  auto rx = start_create_account(work, endpoint_for(server), "abcd", "wxyz");
  EXPECT_EQ(await(rx), (AccountResult{true, "Account created"}));
  // The frame's own length is 4 bytes, highest first: 0x18 = 24, the payload of two texts at 8 + 4
  // bytes each. The lengths inside the payload run the other way, lowest byte first.
  const Bytes create{0x00, 0x00, 0x00, 0x18, 0x04, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd',
                     0x04, 0,    0,    0,    0,    0, 0, 0, 'w', 'x', 'y', 'z'};

  // Spaces, letters outside ASCII and case stay as typed; lengths count bytes.
  const std::string user = " Zoë  B ", old_password = "Old pass ", new_password = "n\xc3\xa9w";
  // Starts only after the first result has arrived, which fixes the order of the two frames
  // compared below.
  auto rx2 = start_change_password(work, endpoint_for(server), user, old_password, new_password);
  EXPECT_EQ(await(rx2), (AccountResult{true, "Account created"}));
  Bytes change_payload = text_field(user);
  for (auto& part : {text_field(old_password), text_field(new_password)}) {
    change_payload.insert(change_payload.end(), part.begin(), part.end());
  }
  // Three 8-byte lengths make the 24. The ë takes two bytes, so the user name counts 9 and the
  // whole payload is 24 + 9 + 9 + 4 = 46 bytes.
  EXPECT_EQ(change_payload.size(), 24 + user.size() + old_password.size() + new_password.size());

  const auto frames = server.frames();
  // Must stop the test on a mismatch, since the next lines index both frames.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], create);
  EXPECT_EQ(frames[1], launcher_test::raw_frame(change_payload));
}

TEST(AccountClient, RepliesMapToTheResultOrConnectionFailed) {
  struct Case {
    const char* name;
    Bytes reply;
    AccountResult expected;
  };
  // The payload starts with the flag byte 0x00. Seven zero bytes and 0x80 follow as the length,
  // lowest byte first, so the top byte alone gives 0x80 << 56 = 2^63.
  Bytes huge_length{0x00};
  for (int i = 0; i < 7; ++i) huge_length.push_back(0x00);
  huge_length.push_back(0x80);  // a message length of 2^63: refused without allocating it
  huge_length.insert(huge_length.end(), {'h', 'i'});
  // A reply's payload is a flag byte of 0 or 1, an 8-byte message length and the message. The
  // second argument of raw_frame sets the announced length: 40 over a payload of 10 bytes leaves
  // the client waiting for 30 that never come. In the text that is not UTF-8, 0xC3 opens a
  // two-byte character but 0x28 cannot continue one.
  const Case cases[] = {
      {"accepted with a message", launcher_test::reply_frame(1, "Welcome!"), {true, "Welcome!"}},
      {"refused: the service's message is shown", launcher_test::reply_frame(0, "Username taken"),
       {false, "Username taken"}},
      {"accepted with an empty message", launcher_test::reply_frame(1, ""), {true, ""}},
      {"bytes after the message are ignored", launcher_test::reply_frame(0, "No", {0xff, 0x00, 0x17}), {false, "No"}},
      {"UTF-8 message", launcher_test::reply_frame(1, "Bienvenue, Zo\xc3\xab"), {true, "Bienvenue, Zo\xc3\xab"}},
      {"empty payload", launcher_test::raw_frame({}), kFailed},
      {"flag without a message length", launcher_test::raw_frame({1}), kFailed},
      {"flag byte 2", launcher_test::reply_frame(2, "valid text"), kFailed},
      {"message longer than the payload", launcher_test::raw_frame({1, 100, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}), kFailed},
      {"message length of 2^63", launcher_test::raw_frame(huge_length), kFailed},
      {"message not UTF-8", launcher_test::reply_frame(1, "bad \xc3\x28 text"), kFailed},
      {"peer closes inside the payload", launcher_test::raw_frame({1, 5, 0, 0, 0, 0, 0, 0, 0, 'a'}, 40), kFailed},
      {"peer closes inside the length", Bytes{0x00, 0x00}, kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case makes the frame count below belong to that case alone. A count of
    // 1 shows that the request arrived, so a failure comes from the reply, and that the client did
    // not send it again.
    AccountServer server(answer(c.reply));
    EXPECT_EQ(run_account_request(endpoint_for(server), encode_create_account("user", "pass")), c.expected);
    EXPECT_EQ(server.frames().size(), 1u);
  }
}

TEST(AccountClient, AReplyAboveTheBoundIsRefusedBeforeItsPayloadIsRead) {
  // The header announces 64 KiB + 1 and the server then waits: a client that tried to read
  // (or allocate) the payload would sit out the 20-second read time-out.
  AccountServer server([](AccountServer::Session& session) {
    if (!session.read_frame()) return;
    // Only the 4-byte header goes out, announcing 65537 bytes. The stall keeps the connection
    // open, so the client can't fail merely because the peer closed.
    session.send(launcher_test::raw_frame({}, 64 * 1024 + 1));
    session.stall();
  });
  AccountEndpoint endpoint = endpoint_for(server);
  endpoint.max_reply_bytes = 64 * 1024;
  const auto start = Clock::now();
  EXPECT_EQ(run_account_request(endpoint, encode_create_account("user", "pass")), kFailed);
  // Half the 20 s read time-out: finishing sooner shows that the refusal came from the header and
  // not from waiting.
  EXPECT_LT(Clock::now() - start, 10s);

  // At the bound it is read.
  const std::string message(64 * 1024 - 9, 'm');
  // The flag and the message length take 9 bytes, so a message of 65536 - 9 = 65527 bytes makes
  // the payload exactly the bound, which must still be accepted.
  AccountServer exact(answer(launcher_test::reply_frame(1, message)));
  AccountEndpoint at_bound = endpoint_for(exact);
  at_bound.max_reply_bytes = 64 * 1024;
  EXPECT_EQ(run_account_request(at_bound, encode_create_account("user", "pass")), (AccountResult{true, message}));
}

// Each refused case differs from an accepted one in the anchor or in the server's certificate, so
// the failure can be put down to that. The two wrong-name cases keep the right CA: there only the
// check of the name can refuse. One case uses the server's own certificate as the anchor, which
// must not be enough.
TEST(AccountClient, OnlyTheAnchorsChainForTheAskedNameIsTrusted) {
  struct Case {
    const char* name;
    std::filesystem::path anchor;
    std::filesystem::path cert, key;
    std::string host;
    bool accepted;
  };
  const auto& pki = account_pki();
  const Case cases[] = {
      {"anchor in DER, IP address", pki.ca_der, pki.server_cert, pki.server_key, "127.0.0.1", true},
      {"anchor in PEM, DNS name", pki.ca_pem, pki.server_cert, pki.server_key, "localhost", true},
      {"an unrelated CA as anchor", pki.other_ca_der, pki.server_cert, pki.server_key, "127.0.0.1", false},
      {"certificate for another name", pki.ca_der, pki.wrong_name_cert, pki.wrong_name_key, "127.0.0.1", false},
      {"certificate for another DNS name", pki.ca_der, pki.wrong_name_cert, pki.wrong_name_key, "localhost", false},
      {"the server's own certificate is not an anchor", pki.server_cert, pki.server_cert, pki.server_key, "127.0.0.1",
       false},
      {"anchor file missing", pki.ca_der.parent_path() / "absent.der", pki.server_cert, pki.server_key, "127.0.0.1",
       false},
      {"anchor file not a certificate", pki.server_key, pki.server_cert, pki.server_key, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountServer::Options options;
    options.cert = c.cert;
    options.key = c.key;
    AccountServer server(answer(launcher_test::reply_frame(1, "ok")), options);
    AccountEndpoint endpoint = endpoint_for(server, c.host);
    endpoint.trust_anchor = c.anchor;
    const AccountResult result = run_account_request(endpoint, encode_create_account("user", "secret"));
    EXPECT_EQ(result, (c.accepted ? AccountResult{true, "ok"} : kFailed));
    // A refused server never sees the request, and with it the password.
    EXPECT_EQ(server.frames().size(), c.accepted ? 1u : 0u);
  }
}

TEST(AccountClient, ATls11ServerIsRefused) {
  // The variable is set while the program's static objects are initialised, before this test makes
  // OpenSSL read its configuration. Had that failed, the system's policy could be what refuses TLS
  // 1.1, and the result would say nothing about the client.
  ASSERT_TRUE(kLenientPolicy);
  AccountServer::Options options;
  options.max_version = TLS1_1_VERSION;
  AccountServer server(answer(launcher_test::reply_frame(1, "ok")), options);
  EXPECT_EQ(run_account_request(endpoint_for(server), encode_create_account("user", "pass")), kFailed);
  // No completed handshake means the version was turned down during negotiation, before any
  // request could be sent.
  EXPECT_EQ(server.handshakes(), 0);
  EXPECT_TRUE(server.frames().empty());

  // The server does speak TLS 1.1: a client that allows it completes the handshake.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // This second client is the control: without it, a server unable to speak TLS 1.1 at all would
  // pass the checks above. It lowers the security level, the cipher list and the minimum version,
  // because any of them can rule the old protocol out.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // The SSL object uses the socket without owning it; fd closes it. As ssl is declared last, it is
  // freed before the socket and the context.
  SSL_set_fd(ssl.get(), fd.get());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  EXPECT_EQ(SSL_version(ssl.get()), TLS1_1_VERSION);
}

TEST(AccountClient, AStalledServerEndsAsTooSlowAfterTheTimeOut) {
  struct Case {
    const char* name;
    bool before_handshake;
  };
  // The two cases cover both places where the client waits on a silent peer: the TLS handshake and
  // the read of the reply.
  for (const Case c : {Case{"accepts and never starts TLS", true}, Case{"reads the request and never answers", false}}) {
    SCOPED_TRACE(c.name);
    AccountServer::Options options;
    options.stall_before_handshake = c.before_handshake;
    AccountServer server(
        [](AccountServer::Session& session) {
          if (session.read_frame()) session.stall();
        },
        options);
    AccountEndpoint endpoint = endpoint_for(server);
    // Far below the default request deadline of 30 s, so it is the time-out of a single step that
    // ends the request. The lower limit checked below shows that the client really waited that
    // long.
    endpoint.io_timeout = 400ms;
    const auto start = Clock::now();
    BackgroundWork work;
    auto rx = start_create_account(work, endpoint, "user", "pass");
    EXPECT_EQ(await(rx), kTooSlow);
    EXPECT_GE(Clock::now() - start, 400ms);
    // One connection only: a time-out must not lead to a second attempt.
    EXPECT_EQ(server.connections(), 1);
  }
}

// A server that always sends a little more never trips a read's time-out; the whole request
// still ends at its deadline, and the form says the server was too slow.
TEST(AccountClient, ATricklingServerIsCutOffAtTheRequestsDeadline) {
  // Pins the default deadline, both in a plain endpoint and in the one built for an install
  // folder, since the cases below replace it with a short one.
  EXPECT_EQ(AccountEndpoint{}.request_deadline, 30s);
  EXPECT_EQ(default_account_endpoint("/opt/tree").request_deadline, 30s);

  // A byte every 100 ms keeps each wait far below the 20 s step time-out, so only the deadline for
  // the whole request can end it at 1.5 s.
  constexpr auto kInterval = 100ms;
  constexpr auto kDeadline = 1500ms;
  struct Case {
    const char* name;
    std::chrono::milliseconds trickle_before_handshake;
    Bytes reply_prefix;  // sent whole before the trickle
  };
  // The frame is 4 + 1 + 8 + 1000 = 1013 bytes. Sent a byte per 100 ms it would take about 101 s,
  // so the reply can't complete before the deadline. The 20-byte prefix of the last case covers
  // the 13 bytes before the message and 7 bytes of the message itself.
  const Bytes reply = launcher_test::reply_frame(1, std::string(1000, 'a'));
  const Case cases[] = {
      {"a byte of the handshake at a time", kInterval, {}},
      {"a byte of the reply's length at a time", 0ms, {}},
      {"a byte of the reply's message at a time", 0ms, Bytes(reply.begin(), reply.begin() + 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountServer::Options options;
    options.trickle_before_handshake = c.trickle_before_handshake;
    // The handler refers to c and reply, not to copies; both outlive this server, which goes at
    // the end of each round.
    AccountServer server(
        [&](AccountServer::Session& session) {
          if (!session.read_frame()) return;
          session.send(c.reply_prefix);
          session.trickle(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(c.reply_prefix.size()), reply.end()),
                          kInterval);
        },
        options);
    AccountEndpoint endpoint = endpoint_for(server);  // each step may wait 20 s
    endpoint.request_deadline = kDeadline;
    const auto start = Clock::now();
    BackgroundWork work;
    auto rx = start_create_account(work, endpoint, "user", "pass");
    // The 8 s of slack allow for a slow machine and are still far less than the whole trickle
    // takes, so a client that ignores its deadline is caught here.
    const auto result = rx.recv_for(kDeadline + 8s);
    if (!result) {
      ADD_FAILURE() << "no result within 8 s of the deadline";
      // Moves on to the next case, because the checks below dereference the result.
      continue;
    }
    EXPECT_EQ(*result, kTooSlow);
    EXPECT_GE(Clock::now() - start, kDeadline);
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(AccountClient, UnreachableOrUnnamedServicesFail) {
  // A server is started only to learn a port and is destroyed at once, so that nothing of this
  // test listens there when the client connects.
  int free_port = 0;
  {
    AccountServer gone([](AccountServer::Session&) {});
    free_port = gone.port();
  }
  AccountEndpoint endpoint;
  endpoint.trust_anchor = account_pki().ca_der;
  struct Case {
    const char* name;
    std::string host;
  };
  // The first case fails when connecting, the others because the host gives no address. The
  // .invalid domain is reserved and never resolves in the public DNS. All of them must end as the
  // same plain failure, not as a time-out.
  for (const Case& c : {Case{"nothing listens", "127.0.0.1"}, Case{"not a host name", "bad name!"},
                        Case{"empty host name", ""}, Case{"name that does not resolve", "no-such-host.invalid"}}) {
    SCOPED_TRACE(c.name);
    endpoint.host = c.host;
    endpoint.port = static_cast<std::uint16_t>(free_port);
    EXPECT_EQ(run_account_request(endpoint, encode_create_account("user", "pass")), kFailed);
  }
}

TEST(AccountClient, AResultForAClosedFormIsDiscarded) {
  AccountServer server([](AccountServer::Session& session) {
    if (session.read_frame()) session.send(launcher_test::reply_frame(1, "late"));
  });
  // The test keeps both ends of the channel: the receiver to play the form that closes, and the
  // sender to ask afterwards whether a receiver is left.
  auto [tx, rx] = common::channel<AccountResult>();
  BackgroundWork work;
  ASSERT_TRUE(submit_create_account(work, tx, endpoint_for(server), "user", "pass"));
  { auto closed = std::move(rx); }  // the form closes while the request runs
  // The request still runs to its end; the form's own sender sees no receiver and nothing breaks.
  const auto start = Clock::now();
  while (server.frames().empty() && Clock::now() - start < 30s) std::this_thread::sleep_for(5ms);
  // The request reached the server although nobody waits for its result: closing the form does not
  // cancel a request already under way.
  EXPECT_EQ(server.frames().size(), 1u);
  // The receiver was moved into a block of its own and destroyed there, so the channel must report
  // it gone even though the name rx is still in scope.
  EXPECT_FALSE(tx.receiver_alive());
}

// A deployer points the launcher at their own service and its certificate through the
// environment; unset, the built-in service and the anchor in the install folder are used.
TEST(AccountClient, TheServiceAndItsAnchorAreSettings) {
  pocklet_test::ScopedEnv env;
  // Both variables are cleared first, so that values from the environment the tests run in can't
  // replace the built-in ones being checked.
  env.set(kAccountHostVariable, std::nullopt);
  env.set(kAccountAnchorVariable, std::nullopt);
  AccountEndpoint built_in = default_account_endpoint("/opt/tree");
  EXPECT_EQ(built_in.host, "accounts.pocklet.example");
  EXPECT_EQ(built_in.port, 6678);
  EXPECT_EQ(built_in.trust_anchor, "/opt/tree/account-anchor.der");

  struct Case {
    const char* value;
    std::string host;
    std::uint16_t port;
  };
  // A port is split off after a single colon or after a bracketed address. A bare "::1" has
  // several colons and is taken whole as an address, with the default port. An empty value counts
  // as unset. 99999 is above 65535, the highest port.
  const Case cases[] = {
      {"accounts.example.org", "accounts.example.org", 6678},
      {"accounts.example.org:7000", "accounts.example.org", 7000},
      {"[::1]:7000", "::1", 7000},
      {"::1", "::1", 6678},
      {"", "accounts.pocklet.example", 6678},
      // Not a port: taken whole, so the request fails on the name (and the log says so).
      {"accounts.example.org:99999", "accounts.example.org:99999", 6678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    env.set(kAccountHostVariable, c.value);
    const AccountEndpoint endpoint = default_account_endpoint("/opt/tree");
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.port, c.port);
  }

  // A whole request through the settings alone.
  AccountServer server(answer(launcher_test::reply_frame(1, "Account created")));
  // Port and anchor reach the client through the environment only; endpoint_for is left out on
  // purpose. The host is localhost, so the server's certificate is checked against its DNS name.
  env.set(kAccountHostVariable, "localhost:" + std::to_string(server.port()));
  env.set(kAccountAnchorVariable, account_pki().ca_pem.string());
  const AccountEndpoint deployed = default_account_endpoint("/opt/tree");
  EXPECT_EQ(deployed.trust_anchor, account_pki().ca_pem);
  EXPECT_EQ(run_account_request(deployed, encode_create_account("user", "pass")),
            (AccountResult{true, "Account created"}));
}

// "Connection failed" is all the form shows; the log at the launcher's default level says
// why, and never what the user typed.
TEST(AccountClient, AFailedRequestLogsWhyButNotWhatWasTyped) {
  pocklet_test::ScratchDir dir{"account-log"};
  const std::filesystem::path log_file = dir / "launcher.log";
  // The level is "error", so the reasons looked for below must be logged as errors; anything less
  // severe would not reach the file.
  ASSERT_TRUE(common::log::install({"error", log_file, "game_launcher"}));
  const auto& pki = account_pki();
  int free_port = 0;
  {
    AccountServer gone([](AccountServer::Session&) {});
    free_port = gone.port();
  }
  struct Case {
    const char* name;
    std::string host;
    std::filesystem::path anchor;
    std::filesystem::path cert, key;
    Bytes reply;
    bool listening;
    std::string logged;
  };
  const Bytes fine = launcher_test::reply_frame(1, "ok");
  // The last field is the start of the expected reason, not always all of it: the case of the
  // unresolved name stops after the host, because the resolver's own wording differs between
  // systems.
  const Case cases[] = {
      {"no trust anchor", "127.0.0.1", dir / "absent.der", pki.server_cert, pki.server_key, fine, true,
       "no trust anchor: cannot read " + (dir / "absent.der").string() + ": No such file or directory"},
      {"name not resolved", "no-such-host.invalid", pki.ca_der, pki.server_cert, pki.server_key, fine, true,
       "name not resolved: no-such-host.invalid: "},
      {"certificate from another CA", "127.0.0.1", pki.other_ca_der, pki.server_cert, pki.server_key, fine, true,
       "certificate refused: unable to get local issuer certificate"},
      {"certificate for another name", "localhost", pki.ca_der, pki.wrong_name_cert, pki.wrong_name_key, fine, true,
       "certificate refused: hostname mismatch"},
      {"nothing listens", "127.0.0.1", pki.ca_der, pki.server_cert, pki.server_key, fine, false,
       "cannot connect: 127.0.0.1 port " + std::to_string(free_port) + ": Connection refused"},
      {"malformed reply", "127.0.0.1", pki.ca_der, pki.server_cert, pki.server_key,
       launcher_test::reply_frame(2, "valid text"), true, "the reply is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountServer::Options options;
    options.cert = c.cert;
    options.key = c.key;
    AccountServer server(answer(c.reply), options);
    AccountEndpoint endpoint = endpoint_for(server, c.host);
    endpoint.trust_anchor = c.anchor;
    // A server runs in this case too, but the request is sent to the port that was given up above,
    // so the connection is refused.
    if (!c.listening) endpoint.port = static_cast<std::uint16_t>(free_port);
    // Remembers where the log ends so that only lines added by this case are read. Otherwise a
    // message from an earlier case could satisfy the check, and a leak could be blamed on the
    // wrong one.
    const auto before = std::filesystem::exists(log_file) ? std::filesystem::file_size(log_file) : 0;
    // Both passwords contain "s3cret", so one search below covers the old and the new. The call
    // returns the result itself, and the log is read straight after, so the reason must have
    // reached the file by then.
    EXPECT_EQ(run_account_request(endpoint, encode_change_password("Zoe B", "old s3cret", "new s3cret")), kFailed);
    std::ifstream in(log_file);
    in.seekg(static_cast<std::streamoff>(before));
    std::stringstream added;
    added << in.rdbuf();
    // The line names the host and port as well as the cause, which is what tells apart failures
    // that look the same in the form.
    EXPECT_THAT(added.str(), ::testing::HasSubstr(" ERROR game_launcher: account request to " + c.host + " port " +
                                                  std::to_string(endpoint.port) + " failed: " + c.logged));
    EXPECT_THAT(added.str(), ::testing::Not(::testing::HasSubstr("s3cret")));
    EXPECT_THAT(added.str(), ::testing::Not(::testing::HasSubstr("Zoe B")));
  }
  // Runs while dir still exists, so logging is reset before the folder that holds the log file
  // goes away.
  common::log::testing::reset();
}

}  // namespace
