// The HTTPS source against Debian's nginx on loopback (a test CA made with openssl) and
// against a fault-injecting TLS server for the answers nginx does not give.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <stop_token>
#include <thread>

#include "scratch/scratch.hpp"
#include "support/fault_server.hpp"
#include "support/nginx_server.hpp"
#include "support/test_pki.hpp"
#include "support/without_waiting.hpp"
#include "update-client/http_source.hpp"

namespace {

using namespace update_client;
namespace fs = std::filesystem;

// Exercises HttpSource over real connections and checks both the kind of error and the exact text
// a user would see. The fixture tests write a file under the site folder at the path the source
// will request, then call current, manifest or fetch_object and look at the result. The fault
// tests script the raw reply in a callback instead, to cut, flood, stall or redirect the answer.
// Where retries or extra requests matter, the server's own request log is compared. These options
// add the test CA, so the source accepts the certificates of both servers.
HttpOptions test_options() {
  HttpOptions options;
  options.ca_file = update_test::test_pki().ca_cert;
  return options;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next request sees the whole body.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Turns either outcome into text. A request that wrongly succeeds shows up as "success" in a
// comparison with an expected error message.
template <class T>
std::string display(const std::expected<T, UpdateError>& result) {
  return result ? std::string("success") : update_error_display(result.error());
}

// One folder entry is enough, as it needs no object. The version hash is computed last because it
// covers the entries; changing an entry afterwards makes the manifest inconsistent, which the
// tests use.
Manifest small_manifest() {
  Manifest m;
  m.platform = Platform::LinuxX86_64;
  m.entries.push_back(Entry{"a", EntryKind::Dir, std::nullopt, std::nullopt, false, std::nullopt, EntryPolicy::Replace});
  m.version_hash = version_hash_of(m);
  return m;
}

// Members are built in order and destroyed in reverse: nginx needs the site folder, and the source
// needs the server's address. Each test gets a fresh fixture, so its request log starts empty.
class HttpSourceNginx : public ::testing::Test {
 protected:
  pocklet_test::ScratchDir site{"site"};
  update_test::NginxServer nginx{site.path()};
  HttpSource source{nginx.base_url() + "//", test_options()};
};

TEST_F(HttpSourceNginx, CurrentAcceptsWhiteSpaceAndEitherCase) {
  const std::string hex = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last body starts with a no-break space, so trimming has to cover more than ASCII white
  // space.
  for (const std::string& body : {hex + "\n", "  " + hex + " \r\n", upper, std::string("\u00a0") + hex}) {
    put(site / "linux-x86_64/current", body);
    auto got = source.current(Platform::LinuxX86_64);
    ASSERT_TRUE(got.has_value()) << display(got);
    EXPECT_EQ(hash_to_hex(*got), hex);
  }
  // One digit short, one digit too many, and a leading byte that is not valid UTF-8: each must end
  // as a decoding error.
  for (const std::string& body : {hex.substr(1), hex + "0", std::string("\xff") + hex}) {
    put(site / "linux-x86_64/current", body);
    auto got = source.current(Platform::LinuxX86_64);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<DecodeError>(got.error())) << display(got);
  }
  put(site / "linux-x86_64/current", hex.substr(1));
  EXPECT_EQ(display(source.current(Platform::LinuxX86_64)),
            "could not decode artifact: invalid hash: expected 64 hex characters");
  // The trailing slashes of the base are gone: the request went to "/linux-x86_64/current".
  auto requests = nginx.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(), "/linux-x86_64/current");
}

TEST_F(HttpSourceNginx, ManifestChecksItsHashAndVersion) {
  Manifest m = small_manifest();
  // Manifests are stored under their version hash, so the file name says which version the body
  // should be.
  const std::string path = fmt::format("linux-x86_64/manifests/{}.json", hash_to_hex(m.version_hash));
  put(site / path, *write_manifest_json(m));
  auto got = source.manifest(Platform::LinuxX86_64, m.version_hash);
  ASSERT_TRUE(got.has_value()) << display(got);
  EXPECT_EQ(*got, m);

  Manifest tampered = m;
  // The entry changes but the stated version hash does not, so recomputing the hash over the
  // entries exposes the difference.
  tampered.entries[0].path = "b";
  put(site / path, *write_manifest_json(tampered));
  EXPECT_EQ(display(source.manifest(Platform::LinuxX86_64, m.version_hash)),
            "could not decode artifact: manifest version_hash does not match its entries");

  Manifest other = small_manifest();
  other.entries[0].path = "c";
  // This manifest agrees with itself, since its hash is recomputed. Only comparing that hash with
  // the one asked for shows that the wrong version was served.
  other.version_hash = version_hash_of(other);
  put(site / path, *write_manifest_json(other));
  EXPECT_EQ(display(source.manifest(Platform::LinuxX86_64, m.version_hash)),
            "could not decode artifact: served manifest is for a different version");

  put(site / path, "{");
  EXPECT_TRUE(display(source.manifest(Platform::LinuxX86_64, m.version_hash))
                  .starts_with("could not decode artifact: syntax error"));

  // No file exists for this hash, so nginx answers 404. That counts as a transport failure, not as
  // a bad manifest.
  auto missing = source.manifest(Platform::LinuxX86_64, hash_bytes(std::string_view("nothing")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(std::holds_alternative<NetworkError>(missing.error()));
  EXPECT_TRUE(display(missing).starts_with("network/transport error: ")) << display(missing);
  EXPECT_NE(display(missing).find("404"), std::string::npos) << display(missing);
}

// A sink that takes every piece.
ChunkSink counting(std::uint64_t& seen) {
  // Returning true asks for the next piece. The counter is held by reference and must outlive the
  // sink.
  return [&seen](std::span<const std::uint8_t> piece) {
    seen += piece.size();
    return true;
  };
}

TEST_F(HttpSourceNginx, ObjectsStreamInPiecesWithinTheirDeclaredSize) {
  // 1 << 20 is 1048576 bytes, enough for the body to arrive in more than one piece.
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  Hash hash = hash_bytes(content);
  put(site / "objects" / hash_to_hex(hash), content);
  std::string got_bytes;
  int pieces = 0;
  auto got = source.fetch_object(hash, content.size(), [&](std::span<const std::uint8_t> piece) {
    got_bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    ++pieces;
    return true;
  });
  ASSERT_TRUE(got.has_value()) << display(got);
  EXPECT_EQ(got_bytes, content);
  EXPECT_GT(pieces, 1);
  // Declared smaller than served: cut off and refused.
  std::uint64_t seen = 0;
  // One byte under the real size gives the limit of 1048575 in the message below.
  auto too_big = source.fetch_object(hash, content.size() - 1, counting(seen));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(display(too_big).find("exceeds the limit of 1048575 bytes"), std::string::npos) << display(too_big);
  // The receiver must not have been given the whole object by the time it is refused.
  EXPECT_LT(seen, content.size());
  // A sink that refuses ends the transfer at its first piece.
  int offered = 0;
  auto refused = source.fetch_object(hash, content.size(), [&](std::span<const std::uint8_t>) {
    ++offered;
    return false;
  });
  ASSERT_FALSE(refused.has_value());
  // After a refusal the sink must not be called again, even though most of the body is still to
  // come.
  EXPECT_EQ(offered, 1);
  // The text has no "network/transport error: " prefix, so a transfer the receiver ended can be
  // told apart from a failing connection.
  EXPECT_EQ(display(refused), nginx.base_url() + "/objects/" + hash_to_hex(hash) + ": the receiver ended the transfer");
  // nginx logged exactly these three requests (no retries).
  EXPECT_EQ(nginx.requests().size(), 3u);
}

// The trust anchor is a file like any other the updater is handed: a FIFO, a folder or an
// endless device in its place ends the request at once as a network failure that names it,
// never waits for a writer nor reads without end.
TEST_F(HttpSourceNginx, ATrustAnchorThatIsNotARegularFileEndsTheRequestAtOnce) {
  pocklet_test::ScratchDir dir{"trust"};
  const fs::path fifo = dir / "ca.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir / "folder.pem");
  for (const fs::path& ca : {fifo, dir / "folder.pem", fs::path("/dev/zero")}) {
    SCOPED_TRACE(ca.string());
    HttpOptions options = test_options();
    // The server and address are the working ones of the fixture, so the anchor is the only thing
    // that can fail.
    options.ca_file = ca;
    HttpSource untrusting(nginx.base_url(), options);
    auto got = update_test::without_waiting(fifo, [&] { return untrusting.current(Platform::LinuxX86_64); });
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<NetworkError>(got.error())) << display(got);
    // The message names the anchor's path and not the requested address, so whoever reads it knows
    // which file to look at.
    EXPECT_EQ(display(got), "network/transport error: the trust anchor " + ca.string() + " is not a regular file");
  }
  // The file the test CA is written to serves, read the same way.
  put(site / "linux-x86_64/current", std::string(64, 'a'));
  // Sixty-four "a" characters form valid hash text, so success here needs both a working trust
  // anchor and a parsed body.
  auto trusted = source.current(Platform::LinuxX86_64);
  EXPECT_TRUE(trusted.has_value()) << display(trusted);
}

TEST(HttpSourceRules, OnlyHttpsOrLoopbackHttp) {
  EXPECT_TRUE(update_url_allowed("https://updates.example.net/x"));
  EXPECT_TRUE(update_url_allowed("http://127.0.0.1:8080/x"));
  // Plain http is accepted for this machine only, by name or by address, with or without a port,
  // and with IPv6 in brackets.
  EXPECT_TRUE(update_url_allowed("http://localhost/x"));
  EXPECT_TRUE(update_url_allowed("http://[::1]:9/x"));
  EXPECT_FALSE(update_url_allowed("http://updates.example.net/x"));
  // The host merely begins with the loopback address, so the whole host has to be compared and not
  // a prefix.
  EXPECT_FALSE(update_url_allowed("http://127.0.0.1.example.net/x"));
  // Loopback excuses only plain http; other schemes are refused whatever the host.
  EXPECT_FALSE(update_url_allowed("ftp://127.0.0.1/x"));
  EXPECT_FALSE(update_url_allowed("file:///etc/passwd"));
  // The ".invalid" domain is reserved and never resolves, so the expected message can only come
  // from the address rule and not from a failed lookup.
  HttpSource plain("http://example.invalid", test_options());
  auto got = plain.current(Platform::LinuxX86_64);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(display(got).find("only https addresses are followed"), std::string::npos) << display(got);
}

TEST(HttpSourceFaults, CutBodies) {
  update_test::FaultServer server([](const std::string&, update_test::FaultServer::Reply& reply) {
    // Announces 1000 bytes, sends 100 and closes, so the client can tell that the body is
    // incomplete.
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + std::string(100, 'x'));
  });
  HttpSource source(server.base_url(), test_options());
  // Whole-body reads (current, manifest) fail as Io, streamed objects as Network.
  auto current = source.current(Platform::LinuxX86_64);
  ASSERT_FALSE(current.has_value());
  EXPECT_TRUE(std::holds_alternative<IoError>(current.error())) << display(current);
  // Which hash is asked for does not matter, as the body ends before its content could be judged.
  auto manifest = source.manifest(Platform::LinuxX86_64, Hash{});
  ASSERT_FALSE(manifest.has_value());
  EXPECT_TRUE(std::holds_alternative<IoError>(manifest.error())) << display(manifest);
  std::uint64_t seen = 0;
  auto object = source.fetch_object(Hash{}, 1000, counting(seen));
  ASSERT_FALSE(object.has_value());
  EXPECT_TRUE(std::holds_alternative<NetworkError>(object.error())) << display(object);
}

TEST(HttpSourceFaults, OversizedBodiesAreCutOff) {
  update_test::FaultServer server([](const std::string& path, update_test::FaultServer::Reply& reply) {
    // No length announced; the body just keeps coming.
    reply.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    // For "current" the flood is made of spaces, which trimming would reduce to nothing, so the
    // limit has to apply to the raw body.
    std::string block(64 * 1024, path.ends_with("current") ? ' ' : 'y');
    // 64 blocks of 64 KiB make 4 MiB, far beyond the limits used here. The loop ends early once a
    // send fails because the client has hung up.
    for (int i = 0; i < 64 && reply.send(block); ++i) {
    }
  });
  HttpOptions options = test_options();
  HttpSource source(server.base_url(), options);
  auto current = source.current(Platform::LinuxX86_64);
  ASSERT_FALSE(current.has_value());
  EXPECT_NE(display(current).find("exceeds the limit of 4096 bytes"), std::string::npos) << display(current);
  std::uint64_t received = 0;
  // Here the declared size, 100000, is the limit, as it lies below the source's own cap.
  auto object = source.fetch_object(Hash{}, 100000, counting(received));
  ASSERT_FALSE(object.has_value());
  EXPECT_NE(display(object).find("exceeds the limit of 100000 bytes"), std::string::npos) << display(object);
  // The limit also holds for what the sink receives: no byte past it is handed on before the
  // transfer is ended.
  EXPECT_LE(received, 100000u);
  // Whatever an object declares, its body stops at the source's cap.
  options.max_object_bytes = 200000;
  HttpSource capped(server.base_url(), options);
  // With no declared size the cap alone applies, and a declared 1 << 40 bytes must not raise it;
  // both runs stop at 200000.
  for (const std::optional<std::uint64_t> declared : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1ull << 40)}) {
    SCOPED_TRACE(declared ? "declared " + std::to_string(*declared) : std::string("undeclared"));
    received = 0;
    auto endless = capped.fetch_object(Hash{}, declared, counting(received));
    ASSERT_FALSE(endless.has_value());
    EXPECT_NE(display(endless).find("exceeds the limit of 200000 bytes"), std::string::npos) << display(endless);
    EXPECT_LE(received, 200000u);
  }
}

TEST(HttpSourceFaults, StalledServerEndsTheRequest) {
  update_test::FaultServer server([](const std::string&, update_test::FaultServer::Reply& reply) {
    // Ten of the 5000 promised bytes arrive and the connection then stays open, so no close or
    // error tells the client that anything is wrong. Only the low-speed rule can end the request.
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(10, 'z'));
    reply.stall();
  });
  HttpOptions options = test_options();
  // Shortens the window so that the test ends quickly.
  options.low_speed_window_seconds = 2;
  HttpSource source(server.base_url(), options);
  auto started = std::chrono::steady_clock::now();
  std::uint64_t seen = 0;
  auto object = source.fetch_object(Hash{}, 5000, counting(seen));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(object.has_value());
  EXPECT_TRUE(std::holds_alternative<NetworkError>(object.error())) << display(object);
  // The bound is far above the two-second window, so a slow machine does not fail the test.
  EXPECT_LT(took, std::chrono::seconds(60)) << std::chrono::duration<double>(took).count();
}

// The launcher stops its update check when it closes: a request in progress ends at once,
// and a source whose stop was requested makes no request at all.
TEST(HttpSourceFaults, AStopEndsTheRequestInProgressAndRefusesNewOnes) {
  update_test::FaultServer server([](const std::string&, update_test::FaultServer::Reply& reply) { reply.stall(); });
  std::stop_source stop;
  HttpOptions options = test_options();
  options.stop = stop.get_token();
  HttpSource source(server.base_url(), options);
  // Written by the stopper thread and read only after join(), which orders the two accesses.
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    // Once the server holds the request, the source waits for an answer that never comes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waiting until the server has counted the request makes the stop land in the middle of it and
    // not before it starts. The deadline lets the thread finish, and join() return, even if no
    // request ever arrives.
    while (server.requests() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto current = source.current(Platform::LinuxX86_64);
  // Taken before the join, so waiting for the thread does not count as part of the request.
  const auto ended_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(display(current), "network/transport error: " + server.base_url() + "/linux-x86_64/current: cancelled");
  EXPECT_EQ(server.requests(), 1);
  // Without the stop the request would wait out the one-minute low-speed window.
  EXPECT_LT(ended_at - stopped_at, std::chrono::seconds(10));

  std::uint64_t seen = 0;
  // The token stays in the stopped state, so the same source must now fail before it connects; the
  // request count below stays at 1.
  auto object = source.fetch_object(Hash{}, 10, counting(seen));
  EXPECT_EQ(display(object), "network/transport error: " + server.base_url() + "/objects/" + hash_to_hex(Hash{}) +
                                 ": cancelled");
  EXPECT_EQ(server.requests(), 1) << "no request after the stop";
}

TEST(HttpSourceFaults, RedirectsStayOnHttpsAndAreLimited) {
  // Captured by reference and filled in below, because the port is known only once the server is
  // running. No request may be made before that.
  int plain_port = 0;
  update_test::FaultServer server([&](const std::string& path, update_test::FaultServer::Reply& reply) {
    if (path == "/linux-x86_64/current") {
      reply.send(fmt::format("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{}/x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                             plain_port));
    } else if (path.starts_with("/loop")) {
      // Each answer adds an "x" to the path, giving /loop, /loopx, /loopxx and so on. No address
      // repeats, so only the limit on the number of redirects can end the chain.
      reply.send("HTTP/1.1 302 Found\r\nLocation: " + path + "x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/linux-aarch64/current") {
      // The Location has no scheme or host, so it resolves against the https address that was
      // asked for.
      reply.send("HTTP/1.1 301 Moved\r\nLocation: /served\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      // The body is valid hash text, so a followed redirect ends as a successful current().
      const std::string hex(64, 'a');
      reply.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", hex.size(), hex));
    }
  });
  plain_port = server.port();
  HttpSource source(server.base_url(), test_options());
  // Same-scheme redirect is followed.
  auto followed = source.current(Platform::LinuxAarch64);
  ASSERT_TRUE(followed.has_value()) << display(followed);
  // A redirect to plain http is refused, even to loopback.
  auto downgraded = source.current(Platform::LinuxX86_64);
  ASSERT_FALSE(downgraded.has_value());
  EXPECT_TRUE(std::holds_alternative<NetworkError>(downgraded.error())) << display(downgraded);
  // At most 5 redirects.
  int before = server.requests();
  auto looped = source.get("loop", 1024);
  ASSERT_FALSE(looped.has_value());
  EXPECT_TRUE(std::holds_alternative<NetworkError>(looped.error())) << display(looped);
  // The first request plus five redirects makes six; the sixth redirect is not followed.
  EXPECT_EQ(server.requests() - before, 6);
}

TEST(UpdateErrorText, DisplayTable) {
  Hash a = hash_bytes(std::string_view("a"));
  Hash b = hash_bytes(std::string_view("b"));
  EXPECT_EQ(update_error_display(NetworkError{"x"}), "network/transport error: x");
  EXPECT_EQ(update_error_display(DecodeError{"x"}), "could not decode artifact: x");
  // The first hash is the object that was asked for and the second is what its content gave, so
  // swapping them would misreport the failure.
  EXPECT_EQ(update_error_display(HashMismatchError{a, b}),
            "hash mismatch for object " + hash_to_hex(a) + ": got " + hash_to_hex(b));
  // The message stands alone, without a prefix naming the kind of error.
  EXPECT_EQ(update_error_display(OtherError{"x"}), "x");
  // Only the system's text for ENOENT follows the path; the "io error: " prefix of the next case
  // is not repeated inside a repair error.
  EXPECT_EQ(update_error_display(RepairError{"lib/a", io_error(ENOENT)}), "could not repair lib/a: No such file or directory");
  EXPECT_EQ(update_error_display(io_error(EACCES)), "io error: Permission denied");
}

}  // namespace
