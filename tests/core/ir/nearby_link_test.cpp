// Nearby links between emulator windows: adverts in a temporary advert folder, a second window
// in its own process, raw peers on loopback that send bytes in pieces or speak another
// handshake version.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <fmt/format.h>

#include "nearby_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using core::host::IrAdvert;
using ir_test::LinkRig;
using ir_test::wait_until;
using namespace ir_test;
using namespace std::chrono_literals;

TEST_F(NearbyLink, TwoWindowsFindEachOtherLinkExchangeEdgesInOrderAndUnlink) {
  LinkRig desk("desk\r\nleft");
  PeerWindow sofa("sofa", dir_.path());

  // Each window lists the other and skips its own advert.
  std::vector<IrAdvert> seen;
  ASSERT_TRUE(wait_until([&] {
    seen = adverts_seen_by(dir_.path(), static_cast<std::uint32_t>(::getpid()));
    return seen.size() == 1;
  }));
  EXPECT_EQ(seen[0].name, "sofa");
  EXPECT_EQ(seen[0].pid, static_cast<std::uint32_t>(sofa.pid()));
  // Our own advert may be published a moment after the other window's.
  std::vector<IrAdvert> theirs;
  ASSERT_TRUE(wait_until([&] {
    theirs = adverts_seen_by(dir_.path(), static_cast<std::uint32_t>(sofa.pid()));
    return theirs.size() == 1;
  }));
  EXPECT_EQ(theirs[0].name, "desk  left");  // line breaks become blanks

  desk.command(core::ir_command::LinkNearby{fmt::format("127.0.0.1:{}", seen[0].port)});
  ASSERT_TRUE(wait_until([&] { return desk.linked(); }));
  EXPECT_EQ(desk.generation(), 1u);
  EXPECT_EQ(desk.status->link_state.load(), 0);
  EXPECT_TRUE(desk.lines->wait_for(fmt::format("IR link: linked with 127.0.0.1:{}", seen[0].port)));
  ASSERT_TRUE(sofa.lines().wait_for("status 1 1 0"));

  // Edges both ways, in order, each tagged with the generation of the link.
  for (std::uint64_t i = 1; i <= 20; ++i) desk.send_edges({{i * 1000, static_cast<std::uint8_t>(i & 1)}});
  for (std::uint64_t i = 1; i <= 20; ++i) {
    ASSERT_TRUE(sofa.lines().wait_for(fmt::format("edge 1 {} {}", i * 1000, i & 1)));
  }
  sofa.say("send 500 1");
  sofa.say("send 900 0");
  const auto got = desk.take_edges(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].generation, 1u);
  EXPECT_EQ(got[0].time, 500u);
  EXPECT_EQ(got[0].level, 1);
  EXPECT_EQ(got[1].time, 900u);
  EXPECT_EQ(got[1].level, 0);

  // Unlink: one generation each, on both sides.
  desk.command(core::ir_command::Unlink{});
  ASSERT_TRUE(desk.lines->wait_for("IR link: unlinked"));
  EXPECT_FALSE(desk.linked());
  EXPECT_EQ(desk.generation(), 2u);
  EXPECT_TRUE(sofa.lines().wait_for("log IR link: the link dropped: peer disconnected"));
  EXPECT_TRUE(sofa.lines().wait_for("status 0 2 0"));

  // The window that quits takes its advert with it.
  sofa.quit();
  EXPECT_FALSE(fs::exists(dir_.path() / fmt::format("{}.advert", sofa.pid())));
  EXPECT_TRUE(adverts_seen_by(dir_.path(), static_cast<std::uint32_t>(::getpid())).empty());
  desk.stop();
  EXPECT_FALSE(fs::exists(dir_.path() / fmt::format("{}.advert", ::getpid())));
}

TEST_F(NearbyLink, BytesInPiecesMakeWholeEdgesAndABadLevelDropsTheLink) {
  LinkRig desk("desk");
  const std::uint16_t port = own_port(1);

  auto peer = connect_raw(port);
  send_raw(peer.get(), kHandshake);
  EXPECT_EQ(read_n(peer.get(), 8), kHandshake);
  ASSERT_TRUE(wait_until([&] { return desk.linked(); }));
  EXPECT_TRUE(desk.lines->wait_for("IR link: linked with a nearby player (127.0.0.1:" +
                                   std::to_string([&] {
                                     sockaddr_in a{};
                                     socklen_t l = sizeof a;
                                     ::getsockname(peer.get(), reinterpret_cast<sockaddr*>(&a), &l);
                                     return ntohs(a.sin_port);
                                   }()) +
                                   ")"));

  // A second connection while linked is closed without a handshake.
  auto second = connect_raw(port);
  EXPECT_TRUE(read_n(second.get(), 8).empty());

  // Two records cut into pieces of 4 and 5 bytes, with pauses between them.
  auto bytes = edge_bytes(0x0102030405060708, 1);
  const auto more = edge_bytes(0x0102030405060709, 0);
  bytes.insert(bytes.end(), more.begin(), more.end());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(at % 9 == 0 ? 4 : 5, bytes.size() - at);
    send_raw(peer.get(), {bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + n)});
    at += n;
    std::this_thread::sleep_for(5ms);
  }
  const auto got = desk.take_edges(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].time, 0x0102030405060708u);
  EXPECT_EQ(got[0].level, 1);
  EXPECT_EQ(got[1].time, 0x0102030405060709u);
  EXPECT_EQ(got[1].level, 0);

  // What the machine sends reaches the peer as 9-byte records.
  desk.send_edges({{77, 1}, {78, 0}});
  auto expect = edge_bytes(77, 1);
  const auto second_edge = edge_bytes(78, 0);
  expect.insert(expect.end(), second_edge.begin(), second_edge.end());
  EXPECT_EQ(read_n(peer.get(), 18), expect);

  // A level byte of 2 ends the link with the decoder's text; the thread runs on.
  send_raw(peer.get(), edge_bytes(99, 2));
  EXPECT_TRUE(desk.lines->wait_for("IR link: the link dropped: malformed payload: edge level"));
  EXPECT_FALSE(desk.linked());
  EXPECT_EQ(desk.generation(), 2u);
  auto again = connect_raw(port);
  send_raw(again.get(), kHandshake);
  EXPECT_EQ(read_n(again.get(), 8), kHandshake);
  EXPECT_TRUE(wait_until([&] { return desk.linked() && desk.generation() == 3; }));
}

TEST_F(NearbyLink, AnotherHandshakeVersionIsRefusedBothWays) {
  LinkRig desk("desk");
  const std::uint16_t port = own_port(1);
  auto old_version = kHandshake;
  old_version[7] = 1;

  // Incoming.
  auto peer = connect_raw(port);
  send_raw(peer.get(), old_version);
  EXPECT_TRUE(desk.lines->wait_for("IR link: a nearby connection failed: peer is not an vrel2 IR endpoint"));
  EXPECT_FALSE(desk.linked());

  // Outgoing, to a listener that answers with version 1.
  std::uint16_t listen_port = 0;
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  listen_port = ntohs(address.sin_port);
  // The old window keeps its end open until the link has judged the answer.
  std::atomic<bool> judged{false};
  std::thread old_window([&] {
    platform::UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    (void)read_n(c.get(), 8);
    send_raw(c.get(), old_version);
    (void)wait_until([&] { return judged.load(); }, 60s);
  });
  const std::string to = fmt::format("127.0.0.1:{}", listen_port);
  desk.command(core::ir_command::LinkNearby{to});
  EXPECT_TRUE(desk.lines->wait_for(fmt::format("IR link: could not reach {}: peer is not an vrel2 IR endpoint", to)));
  judged = true;
  EXPECT_EQ(desk.status->link_state.load(), 2);
  EXPECT_EQ(desk.generation(), 0u);
  old_window.join();

  // Nobody listening: the connection error, link_state 2.
  listener.reset();
  desk.command(core::ir_command::LinkNearby{to});
  EXPECT_TRUE(desk.lines->wait_for(fmt::format("IR link: could not reach {}: Connection refused", to)));
  EXPECT_EQ(desk.status->link_state.load(), 2);
}

// Connections that never answer the handshake (any local user can open them) each get 2 s and
// are served beside the others, so a real peer behind three of them links at once.
TEST_F(NearbyLink, SilentConnectionsDoNotHoldUpARealPeer) {
  {
    LinkRig desk("desk");
    auto lone = connect_raw(own_port(1));
    EXPECT_EQ(read_n(lone.get(), 8), kHandshake);  // our side speaks first
    EXPECT_TRUE(desk.lines->wait_for("IR link: a nearby connection failed: timed out"));
    EXPECT_FALSE(desk.linked());
  }
  // A fresh link thread, whose first silent time-out would be said as it is (later ones of the
  // same minute only as a count).
  LinkRig desk("desk");
  const std::uint16_t port = own_port(1);
  std::vector<platform::UniqueFd> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_raw(port));
  auto peer = connect_raw(port);
  send_raw(peer.get(), kHandshake);
  EXPECT_EQ(read_n(peer.get(), 8), kHandshake);
  // Served one after another, the peer would wait for a silent connection's 2 s to run out,
  // and a time-out line would come first. Served beside them, it links before any does.
  const auto timeouts = [&] {
    const auto lines = desk.lines->all();
    return std::count(lines.begin(), lines.end(), "IR link: a nearby connection failed: timed out");
  };
  std::ptrdiff_t timeouts_when_linked = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto before = timeouts();
        if (!desk.linked()) return false;
        timeouts_when_linked = before;
        return true;
      },
      60s));
  EXPECT_EQ(timeouts_when_linked, 0) << "a silent connection timed out before the real peer was linked";

  // The link works; the silent ones were closed when it was made.
  send_raw(peer.get(), edge_bytes(42, 1));
  const auto got = desk.take_edges(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].time, 42u);
  for (auto& fd : silent) EXPECT_EQ(read_n(fd.get(), 9).size(), 8u);  // the handshake, then the close
}

// Unlinked, the thread sleeps until a socket, a queue or a time-out of its own needs it: a
// silent connection's 2 s pass with a few wakes, where waking every 10 ms took about 200.
TEST_F(NearbyLink, AnIdleThreadSleepsUntilItHasSomethingToDo) {
  LinkRig desk("desk");
  const std::uint16_t port = own_port(1);
  auto silent = connect_raw(port);
  EXPECT_EQ(read_n(silent.get(), 8), kHandshake);
  const std::uint64_t before = desk.sleeps();
  ASSERT_TRUE(desk.lines->wait_for("IR link: a nearby connection failed: timed out"));
  EXPECT_EQ(read_n(silent.get(), 1).size(), 0u) << "closed after its time-out";
  EXPECT_LT(desk.sleeps() - before, 40u);
  EXPECT_FALSE(desk.linked());

  // A new connection still wakes it: the peer links.
  auto peer = connect_raw(port);
  send_raw(peer.get(), kHandshake);
  EXPECT_EQ(read_n(peer.get(), 8), kHandshake);
  EXPECT_TRUE(wait_until([&] { return desk.linked(); }));
}

// Any local user can open connections that close without a word, hundreds a second. While a
// crowd of them keeps coming, three real peers in turn each get through their handshake and
// link; none of them is pushed out to make room. The crowd is said as a count, not a line each.
TEST_F(NearbyLink, AFloodOfConnectAndCloseClientsDoesNotEvictARealPeer) {
  const auto began = std::chrono::steady_clock::now();
  LinkRig desk("desk");
  const std::uint16_t port = own_port(1);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> crowd_connects{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < 2; ++i) {
    crowd.emplace_back([&] {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      while (!stop) {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) ++crowd_connects;
      }
    });
  }
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(testing::Message() << "peer " << n);
    const std::uint64_t before = crowd_connects;
    ASSERT_TRUE(wait_until([&] { return crowd_connects >= before + 500; })) << "the crowd is coming";
    auto peer = connect_raw(port);
    send_raw(peer.get(), kHandshake);
    EXPECT_EQ(read_n(peer.get(), 8), kHandshake) << "the peer was closed instead of answered";
    ASSERT_TRUE(wait_until([&] { return desk.linked(); })) << "linked";
    peer.reset();
    ASSERT_TRUE(wait_until([&] { return !desk.linked(); })) << "the link drops with the peer";
  }
  stop = true;
  for (auto& t : crowd) t.join();
  desk.stop();  // the count held back is said as the thread ends

  // At most a line and a count for each minute begun, where a line each made thousands.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  const std::regex count(R"(IR link: nearby connections failed in or right after their handshake: (\d+) more in \d+ s \(the last: .+\))");
  std::size_t quiet_lines = 0;
  std::uint64_t counted = 0;
  for (const auto& line : desk.lines->all()) {
    std::smatch match;
    if (std::regex_match(line, match, count)) counted += std::stoull(match[1]);
    if (line.starts_with("IR link: a nearby connection failed: ") || !match.empty()) ++quiet_lines;
  }
  EXPECT_LE(quiet_lines, 2u * (static_cast<std::size_t>(minutes.count()) + 1));
  EXPECT_GE(counted, 500u) << "the crowd's connections are counted";
}

TEST_F(NearbyLink, EndingTheMachineDoesNotWaitOnAFullEdgeQueue) {
  auto link = core::host::start_ir_link("desk", std::nullopt, [](const std::string&) {});
  const std::uint16_t port = own_port(1);
  auto peer = connect_raw(port);
  send_raw(peer.get(), kHandshake);
  EXPECT_EQ(read_n(peer.get(), 8), kHandshake);
  ASSERT_TRUE(wait_until([&] { return link->handles().status->linked.load(); }));

  // Half as many again as the queue holds; nobody on the machine side takes any.
  std::vector<core::IrEdgeBatch::value_type> edges;
  for (std::uint64_t i = 0; i < core::kTaggedEdgeQueueLimit * 3 / 2; ++i) edges.push_back({i, 0});
  std::vector<std::uint8_t> bytes;
  netplay::encode_ir_edges(edges, bytes);
  std::thread flood([&] { (void)platform::send_all(peer.get(), bytes.data(), bytes.size()); });
  // The link thread fills the queue and then waits for room that never comes.
  ASSERT_TRUE(wait_until([&] { return link->replay().waiting() == core::kTaggedEdgeQueueLimit; }, 120s))
      << "the queue holds " << link->replay().waiting() << " edges";

  // Without the release of the queue the link thread would wait forever: the bound only
  // ends a hang.
  const auto before = std::chrono::steady_clock::now();
  link.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  ::shutdown(peer.get(), SHUT_RDWR);
  flood.join();
}

TEST(NearbyAdvertFolder, AdvertLivesInThePrivateRuntimeFolderAndStaleOnesAreSwept) {
  TempDir runtime;
  ::unsetenv("VREL2_IR_DIR");
  ScopedEnv home("POCKLET_TESSARINE_HOME", "");
  ScopedEnv tmpdir("TMPDIR", runtime.path().string());
  const fs::path dir = runtime.path() / "Pocklet Tessarine" / "vrel2" / "ir";
  ASSERT_EQ(core::host::ir_advert_dir().value(), dir);

  // The folder is made for this user only, with its missing parents.
  const fs::path own = dir / fmt::format("{}.advert", ::getpid());
  {
    LinkRig first("desk");
    ASSERT_TRUE(wait_until([&] { return fs::exists(own); }));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(own));

  // Adverts older than 60 s are swept when a window advertises; nothing else is touched.
  const fs::path stale = dir / "4000000.advert";
  const fs::path fresh = dir / "4000001.advert";
  const fs::path other = dir / "notes.txt";
  for (const auto& p : {stale, fresh, other}) std::ofstream(p) << "port=1\npid=4000000\nname=x\n";
  const auto old_time = fs::file_time_type::clock::now() - 61s;
  fs::last_write_time(stale, old_time);
  fs::last_write_time(other, old_time);

  LinkRig desk("desk");
  ASSERT_TRUE(wait_until([&] { return fs::exists(own); }));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));

  std::ifstream in(own);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto advert = core::host::parse_ir_advert(text);
  ASSERT_TRUE(advert.has_value());
  EXPECT_EQ(text, core::host::ir_advert_contents(advert->port, static_cast<std::uint32_t>(::getpid()), "desk"));
}

}  // namespace
