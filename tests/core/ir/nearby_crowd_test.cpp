// Crowds of connections that any local user can open on a window's nearby listener: they
// must neither keep a real second window from linking nor fill the emulator's log.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>

#include "../log_capture.hpp"
#include "nearby_fixture.hpp"

namespace {

using ir_test::connect_raw;
using ir_test::kHandshake;
using ir_test::LinkRig;
using ir_test::PeerWindow;
using ir_test::read_n;
using ir_test::send_raw;
using ir_test::wait_until;
using namespace std::chrono_literals;

// `size` connections to `port` that each send `bytes` once connected and then hold on; with
// `reconnect`, one the window closes is opened again at once, as a hostile user's script does.
class Crowd {
 public:
  Crowd(std::uint16_t port, std::size_t size, std::vector<std::uint8_t> bytes, bool reconnect)
      : port_(port), size_(size), bytes_(std::move(bytes)), reconnect_(reconnect) {
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }
  // Connections that got through connect() and said their bytes.
  std::size_t spoke() const { return spoke_.load(); }

 private:
  struct Member {
    platform::UniqueFd fd;
    bool spoke = false;
  };

  Member open() {
    Member m{platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    (void)::connect(m.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return m;
  }

  void run() {
    std::vector<Member> members;
    for (std::size_t i = 0; i < size_; ++i) members.push_back(open());
    while (!stop_) {
      std::vector<pollfd> fds;
      for (const auto& m : members) {
        fds.push_back({m.fd.get(), static_cast<short>(m.fd && !m.spoke ? POLLOUT : (m.fd ? POLLIN : 0)), 0});
      }
      (void)::poll(fds.data(), fds.size(), 10);
      for (std::size_t i = 0; i < members.size(); ++i) {
        Member& m = members[i];
        if (!m.fd) continue;
        const short ready = fds[i].revents;
        if (!m.spoke && (ready & POLLOUT) && !(ready & (POLLERR | POLLHUP))) {
          if (bytes_.empty() || ::send(m.fd.get(), bytes_.data(), bytes_.size(), MSG_NOSIGNAL) > 0) {
            m.spoke = true;
            ++spoke_;
          }
          continue;
        }
        if (ready == 0) continue;
        std::uint8_t sink[64];
        if ((ready & (POLLERR | POLLHUP)) || ::recv(m.fd.get(), sink, sizeof sink, 0) == 0) {
          m = reconnect_ ? open() : Member{};  // closed by the window
        }
      }
    }
  }

  std::uint16_t port_;
  std::size_t size_;
  std::vector<std::uint8_t> bytes_;
  bool reconnect_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> spoke_{0};
  std::thread thread_;
};

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class NearbyCrowd : public ir_test::NearbyLink {};

// Ten times the pending places are held by connections that have said a part of the
// handshake (or nothing). A real second window links 8 times in a row, each within a bound
// that a loopback handshake meets many times over even on a loaded machine; pushed back
// behind the crowd it failed 3 of 8 times and took up to 2.3 s.
TEST_F(NearbyCrowd, AHeldCrowdDoesNotKeepARealWindowFromLinking) {
  constexpr auto kPrompt = 2s;
  constexpr std::size_t kCrowd = 10 * core::host::kMaxPendingHandshakes;
  const std::vector<std::uint8_t> one_byte(kHandshake.begin(), kHandshake.begin() + 1);
  const std::vector<std::uint8_t> seven_bytes(kHandshake.begin(), kHandshake.begin() + 7);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool reconnect;
  };
  const Case cases[] = {
      {"one byte each, held", one_byte, false},
      {"seven bytes each, held", seven_bytes, false},
      {"nothing said, held", {}, false},
      {"one byte each, opened again when closed", one_byte, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRig desk("desk");
    const std::uint16_t port = own_port(1);
    PeerWindow sofa("sofa", dir_.path());
    const std::string to = fmt::format("127.0.0.1:{}", port);
    const std::string linked = "log IR link: linked with " + to;
    for (std::size_t round = 0; round < 8; ++round) {
      SCOPED_TRACE(testing::Message() << "link " << round + 1);
      // A link closes every waiting connection, so each link meets a crowd of its own.
      Crowd crowd(port, kCrowd, c.bytes, c.reconnect);
      ASSERT_TRUE(wait_until([&] { return crowd.spoke() >= kCrowd - core::host::kMaxPendingHandshakes; }))
          << "the crowd is in place: " << crowd.spoke();
      std::this_thread::sleep_for(100ms);  // the window has taken in what it will
      const auto asked = std::chrono::steady_clock::now();
      sofa.say("link " + to);
      ASSERT_TRUE(wait_until([&] {
        const auto lines = sofa.lines().all();
        return count_of(lines, linked) == round + 1 ||
               std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("log IR link: could not reach"); });
      }));
      const auto took = std::chrono::steady_clock::now() - asked;
      const auto lines = sofa.lines().all();
      ASSERT_EQ(count_of(lines, linked), round + 1) << "the link failed: " << lines.back();
      EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      ASSERT_TRUE(wait_until([&] { return desk.linked(); }));
      sofa.say("unlink");
      ASSERT_TRUE(wait_until([&] { return !desk.linked(); }));
    }
  }
}

// Connections that fail in their handshake, whatever they sent, or that close right after it,
// are counted: a flood of them makes a few lines in the log, where it made one or two each. A
// real peer that links after the flood is still said.
TEST_F(NearbyCrowd, AFloodOfFailingConnectionsMakesAFewLogLines) {
  constexpr int kFlood = 300;
  auto other_version = kHandshake;
  other_version[7] = 1;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"one byte, then close", {kHandshake[0]}},
      {"another version's handshake, then close", other_version},
      {"the whole handshake, then close", kHandshake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::test::CapturedLog log;
    auto link = core::host::start_ir_link("desk", std::nullopt);  // reports to the log sink
    const std::uint16_t port = own_port(1);
    for (int i = 0; i < kFlood; ++i) {
      auto fd = connect_raw(port);
      send_raw(fd.get(), c.bytes);
      (void)read_n(fd.get(), kHandshake.size());  // the window's handshake, or its close
    }
    // A real peer after the flood: its link is said, once it has held.
    auto peer = connect_raw(port);
    send_raw(peer.get(), kHandshake);
    EXPECT_EQ(read_n(peer.get(), 8), kHandshake);
    EXPECT_TRUE(log.wait_for("IR link: linked with a nearby player (127.0.0.1:", 60s));
    link.reset();  // a count held back is said as the link ends

    std::size_t ir_lines = 0;
    for (const auto& line : log.lines()) {
      if (line.target == "core::ir") ++ir_lines;
    }
    // The first failure as it is (one line, or two for a link), the count, the real link.
    EXPECT_LE(ir_lines, 5u) << log.text();
    EXPECT_GE(ir_lines, 3u) << log.text();
  }
}

}  // namespace
