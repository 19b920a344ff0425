#include "core/host/ir_link_thread.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "core/host/ir_advert.hpp"
#include "core/host/quiet_connections.hpp"
#include "core/log_sink.hpp"
#include "netplay/relay_message.hpp"
#include "platform/event_wake.hpp"
#include "platform/private_folder.hpp"
#include "platform/read_exact.hpp"
#include "platform/signals.hpp"
#include "platform/tcp_connect.hpp"

namespace core::host {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kNearbyConnectTimeout = 3s;
constexpr auto kRelayConnectTimeout = 5s;
constexpr auto kHandshakeTimeout = 2s;
// An accepted link that ends sooner is counted with the failed handshakes, and its "linked"
// line waits this long while such failures are being counted: any local user can link and
// leave at once, over and over.
constexpr auto kLinkSettled = 2s;
constexpr auto kRelaySendTimeout = 5s;
constexpr auto kReadTimeout = 1ms;
constexpr auto kIdleSleep = 10ms;  // the longest wait when no wake descriptor could be made
constexpr auto kRelayRetry = 2s;
constexpr auto kQueueFullWait = 1ms;

IrIoError os_error(int error) { return {IrIoError::Kind::Os, common::os_error_message(error)}; }

void set_time_option(int fd, int option, std::chrono::microseconds value) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(value.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(value.count() % 1'000'000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::expected<void, IrIoError> checked_time_option(int fd, int option, std::chrono::microseconds value) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(value.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(value.count() % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(os_error(errno));
  return {};
}

void set_no_delay(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::expected<void, IrIoError> set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, IrIoError> send_bytes(int fd, const void* data, std::size_t size) {
  if (platform::send_all(fd, data, size) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, IrIoError> send_message(int fd, const netplay::RelayMessage& message) {
  const auto bytes = netplay::encode_relay_message(message);
  return send_bytes(fd, bytes.data(), bytes.size());
}

std::string socket_address_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
  ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
}

std::expected<void, IrIoError> read_exact(int fd, std::uint8_t* out, std::size_t size) {
  auto read = platform::read_exact(fd, out, size);
  if (read) return {};
  const int error = read.error().os_error;
  if (read.error().ended()) return std::unexpected(IrIoError{IrIoError::Kind::Os, "peer disconnected"});
  if (error == EAGAIN || error == EWOULDBLOCK) return std::unexpected(IrIoError{IrIoError::Kind::TimedOut, "timed out"});
  return std::unexpected(os_error(error));
}

// Creates the advert folder and its missing parents for this user only. In the runtime
// folder of "vrel2" (no VREL2_IR_DIR) every folder of ours on the way is checked as it is
// opened: adverts never go into a folder another user made or may change.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  if (std::getenv("VREL2_IR_DIR") == nullptr) {
    auto runtime = platform::make_runtime_folder(dir.parent_path());
    if (!runtime) return std::unexpected(platform::runtime_dir_error_text(runtime.error()));
    auto adverts = platform::make_own_folder_in(*runtime, dir.filename().native());
    if (!adverts) return std::unexpected(platform::runtime_dir_error_text(adverts.error()));
    return {};
  }
  auto made = platform::make_private_folders(dir);
  if (made) return {};
  return std::unexpected(fmt::format("{}: {}", made.error().path.string(), common::os_error_message(made.error().os_error ? made.error().os_error : ENOTDIR)));
}

class LinkThread {
 public:
  LinkThread(IrLinkThreadEnds ends, IrReport report) : e_(std::move(ends)), report_(std::move(report)) {
    if (!report_) report_ = [](const std::string& line) { log_write(LogLevel::HostInfo, "core::ir", line); };
    relay_ = std::move(e_.relay);
    // A queued command or batch (or the last sender leaving) wakes the idle thread, which
    // sleeps in poll() beside its sockets instead of looking every few ms.
    e_.commands.on_ready(wake_.ring());
    e_.batches.on_ready(wake_.ring());
  }

  void run() {
    Mode mode = relay_ ? Mode::Relay : Mode::Nearby;
    while (mode != Mode::End) mode = mode == Mode::Nearby ? nearby() : relay_mode();
    set_linked(false);
  }

 private:
  enum class Mode { End, Nearby, Relay };

  IrLinkStatus& status() { return *e_.status; }
  void say(const std::string& line) { report_(line); }

  // Each real change of `linked` counts one generation.
  void set_linked(bool linked) {
    if (status().linked.exchange(linked, std::memory_order_acq_rel) != linked) {
      status().generation.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  void set_friend_code(const std::array<std::uint8_t, 6>& code) {
    status().friend_code.store(pack_friend_code(code), std::memory_order_release);
  }

  // Hands one edge to the machine, waiting while its queue is full. False: the machine is gone.
  bool deliver(const TaggedEdge& edge) {
    for (;;) {
      auto sent = e_.edges.send(edge);
      if (sent) return true;
      if (sent.error() == common::SendError::Disconnected) return false;
      std::this_thread::sleep_for(kQueueFullWait);
    }
  }

  // Sleeps until one of `fds` is ready, a command or batch is queued, or `until` has come.
  // Whatever woke it, the caller looks at everything again.
  void wait(std::vector<pollfd> fds, std::optional<Clock::time_point> until) {
    fds.push_back({wake_.fd(), POLLIN, 0});
    int timeout_ms = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    }
    if (wake_.fd() < 0) {
      const int idle_ms = static_cast<int>(std::chrono::milliseconds(kIdleSleep).count());
      timeout_ms = timeout_ms < 0 ? idle_ms : std::min(timeout_ms, idle_ms);
    }
    (void)::poll(fds.data(), fds.size(), timeout_ms);
    wake_.clear();
  }

  static void earliest(std::optional<Clock::time_point>& until, Clock::time_point at) {
    if (!until || at < *until) until = at;
  }

  // Drops every waiting batch. False when the machine closed the batch queue.
  bool discard_batches() {
    for (;;) {
      auto batch = e_.batches.try_recv();
      if (!batch) return batch.error() != common::RecvError::Disconnected;
    }
  }

  // ---- nearby ------------------------------------------------------------------------

  struct NearbyLink {
    platform::UniqueFd fd;
    IrEdgeStream stream;  // fewer than 9 bytes between passes
    std::uint64_t generation = 0;
    bool accepted = false;  // made by a peer that connected to us
    Clock::time_point made{};
    std::optional<std::string> unsaid;  // its "linked" line, held back until the link settles
  };

  struct Advert {
    std::filesystem::path path;
    std::string contents;
    Clock::time_point written;
  };

  std::expected<platform::UniqueFd, IrIoError> open_listener(std::uint16_t& port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(os_error(errno));
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    // The system's largest backlog: a crowd of held connections that outnumbers it keeps a
    // real peer's connection attempt out until it retries.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
      return std::unexpected(os_error(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return std::unexpected(os_error(errno));
    }
    port = ntohs(address.sin_port);
    return fd;
  }

  std::expected<Advert, std::string> write_advert(std::uint16_t port) {
    auto dir = ir_advert_dir();
    if (!dir) return std::unexpected(dir.error());
    if (auto made = make_private_dirs(*dir); !made) return std::unexpected(made.error());
    remove_stale_adverts(*dir, std::chrono::system_clock::now());
    const auto pid = static_cast<std::uint32_t>(::getpid());
    Advert advert{*dir / fmt::format("{}.advert", pid), ir_advert_contents(port, pid, e_.name), Clock::now()};
    if (auto written = common::write_file_atomic(advert.path, advert.contents); !written) {
      return std::unexpected(written.error().text());
    }
    return advert;
  }

  void link_up(NearbyLink& link, platform::UniqueFd fd) {
    (void)discard_batches();
    status().link_state.store(0, std::memory_order_release);
    set_linked(true);
    link.fd = std::move(fd);
    link.stream.clear();
    link.generation = status().generation.load(std::memory_order_acquire);
    link.accepted = false;
    link.made = Clock::now();
    link.unsaid.reset();
  }

  void say_unsaid(NearbyLink& link) {
    if (link.unsaid) say(*std::exchange(link.unsaid, std::nullopt));
  }

  void drop_link(NearbyLink& link) {
    say_unsaid(link);
    link.fd.reset();
    link.stream.clear();
    set_linked(false);
  }

  enum class Pass { Continue, End };

  // Edges both ways until the socket has nothing more to give for 1 ms.
  Pass pump(NearbyLink& link) {
    std::uint8_t chunk[kNearbyReadLimit];
    for (;;) {
      auto batch = e_.batches.try_recv();
      if (batch) {
        std::vector<std::uint8_t> bytes;
        netplay::encode_ir_edges(*batch, bytes);
        if (auto sent = send_bytes(link.fd.get(), bytes.data(), bytes.size()); !sent) {
          return link_dropped(link, sent.error().text);
        }
        continue;
      }
      if (batch.error() == common::RecvError::Disconnected) return Pass::End;

      const ssize_t n = ::recv(link.fd.get(), chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return Pass::Continue;
        if (errno == EINTR) continue;
        return link_dropped(link, common::os_error_message(errno));
      }
      if (n == 0) return link_dropped(link, "peer disconnected");
      auto edges = link.stream.feed({chunk, static_cast<std::size_t>(n)});
      if (!edges) return link_dropped(link, edges.error().text());
      for (const auto& edge : *edges) {
        if (!deliver({link.generation, edge.time, edge.level})) return Pass::End;
      }
    }
  }

  Pass link_dropped(NearbyLink& link, const std::string& why) {
    std::string line = fmt::format("IR link: the link dropped: {}", why);
    const auto now = Clock::now();
    if (link.accepted && now - link.made < kLinkSettled) {
      std::vector<std::string> own;
      if (link.unsaid) own.push_back(*std::exchange(link.unsaid, std::nullopt));
      own.push_back(std::move(line));
      for (const auto& l : quiet_.ended(std::move(own), "the link dropped right after its handshake: " + why, now)) say(l);
    } else {
      say_unsaid(link);
      say(line);
    }
    drop_link(link);
    return Pass::Continue;
  }

  std::expected<platform::UniqueFd, IrIoError> link_to(const std::string& address) {
    auto fd = connect_with_timeout(address, kNearbyConnectTimeout, status(), false);
    if (!fd) return std::unexpected(fd.error());
    if (auto shaken = ir_link_handshake(fd->get()); !shaken) return std::unexpected(shaken.error());
    return fd;
  }

  // A nearby connection accepted but not yet through the handshake.
  struct PendingHandshake {
    platform::UniqueFd fd;
    sockaddr_storage peer{};
    std::size_t sent = 0;
    IrHandshakeReader answer;
    Clock::time_point deadline;
    Clock::time_point progressed;  // its last handshake byte, or its accept
  };

  // Takes every connection waiting on the listener. While linked they are closed without a
  // handshake (one link at a time); otherwise each starts its handshake at once and is served
  // by later passes. A peer whose handshake is all there becomes the link in this pass (the
  // connections behind it are then closed as when linked).
  void accept_waiting(int listener, const NearbyLink& link) {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int raw =
          ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (raw < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) say(fmt::format("IR link: accept failed: {}", common::os_error_message(errno)));
        return;
      }
      platform::UniqueFd fd(raw);
      if (link.fd) continue;
      if (pending_.size() >= kMaxPendingHandshakes && !make_room()) return;
      set_no_delay(fd.get());
      const auto now = Clock::now();
      pending_.push_back({std::move(fd), peer, 0, {}, now + kHandshakeTimeout, now});
      const Handshake state = advance(pending_.back());
      if (state == Handshake::Failed) pending_.pop_back();
      if (state == Handshake::Done) return;
    }
  }

  // Frees a place among the pending handshakes for a connection just accepted: ones that
  // failed or closed go first, then the one that has gone longest without a byte of its
  // handshake. A real peer sends its 8 bytes at once, so a crowd that says part of a
  // handshake, or nothing, and holds on (any local user can open those by the hundred) loses
  // its places to newer connections. False when a peer's handshake is through: it becomes the
  // link first.
  bool make_room() {
    bool through = false;
    std::erase_if(pending_, [&](PendingHandshake& p) {
      const Handshake state = advance(p);
      through = through || state == Handshake::Done;
      return state == Handshake::Failed;
    });
    if (through) return false;
    if (pending_.size() < kMaxPendingHandshakes) return true;
    const auto stalest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
      return a.progressed < b.progressed;
    });
    quiet_connection_ended("too many nearby connections at once");
    pending_.erase(stalest);
    return true;
  }

  // A nearby connection that failed in its handshake, whatever it sent, or a link that ended
  // right after it (any local user can make those by the thousand): the first of a minute is
  // said as it is, the others as one count.
  void quiet_connection_ended(const std::string& why) {
    for (const auto& line : quiet_.ended(why, Clock::now())) say(line);
  }
  void say_quiet_count_due() {
    if (auto count = quiet_.count_due(Clock::now())) say(*count);
  }

  enum class Handshake { Waiting, Done, Failed };

  // Moves one pending handshake on as far as its socket allows now, without waiting.
  Handshake advance(PendingHandshake& p) {
    const auto fail = [&](const std::string& why) {
      quiet_connection_ended(why);
      return Handshake::Failed;
    };
    while (p.sent < sizeof kIrHandshake) {
      const ssize_t n = platform::send_nosignal(p.fd.get(), kIrHandshake + p.sent, sizeof kIrHandshake - p.sent);
      if (n > 0) {
        p.sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        return fail(n == 0 ? "peer disconnected" : common::os_error_message(errno));
      }
    }
    // Only the handshake's own bytes are read here: edges sent right behind it stay in the
    // socket for the link.
    while (p.answer.missing() > 0) {
      std::uint8_t bytes[sizeof kIrHandshake];
      const ssize_t n = ::recv(p.fd.get(), bytes, p.answer.missing(), 0);
      if (n > 0) {
        p.answer.take({bytes, static_cast<std::size_t>(n)});
        p.progressed = Clock::now();
      } else if (n == 0) {
        return fail("peer disconnected");
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else {
        return fail(common::os_error_message(errno));
      }
    }
    if (p.answer.check() == IrHandshakeCheck::Refused) return fail("peer is not an vrel2 IR endpoint");
    if (p.answer.check() == IrHandshakeCheck::Accepted && p.sent == sizeof kIrHandshake) return Handshake::Done;
    if (Clock::now() >= p.deadline) return fail("timed out");
    return Handshake::Waiting;
  }

  // Serves every pending handshake once; the first to finish becomes the link and the others
  // are closed.
  void serve_pending(NearbyLink& link) {
    for (std::size_t i = 0; i < pending_.size();) {
      const Handshake state = advance(pending_[i]);
      if (state == Handshake::Waiting) {
        ++i;
        continue;
      }
      PendingHandshake done = std::move(pending_[i]);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      if (state == Handshake::Failed) continue;
      // The same socket options as an outgoing link after its handshake: blocking, 2 s to
      // send, 1 ms reads for the edge loop.
      if (auto b = set_blocking(done.fd.get()); !b) {
        say(fmt::format("IR link: a nearby connection failed: {}", b.error().text));
        continue;
      }
      set_time_option(done.fd.get(), SO_SNDTIMEO, kHandshakeTimeout);
      set_time_option(done.fd.get(), SO_RCVTIMEO, kReadTimeout);
      std::string line = fmt::format("IR link: linked with a nearby player ({})", socket_address_text(done.peer));
      link_up(link, std::move(done.fd));
      link.accepted = true;
      // While failures are being counted, the line waits until the link has settled: a link
      // that drops sooner is counted with them.
      if (quiet_.idle(link.made)) say(line);
      else link.unsaid = std::move(line);
      pending_.clear();
      return;
    }
  }

  // Unlinked: waits for a nearby connection, a pending handshake's bytes or its time-out, the
  // advert's refresh (`refresh`) or the machine.
  void idle_nearby(int listener, std::optional<Clock::time_point> refresh) {
    std::vector<pollfd> fds;
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    std::optional<Clock::time_point> until = refresh;
    if (const auto count = quiet_.due()) earliest(until, *count);
    for (const PendingHandshake& p : pending_) {
      short events = 0;
      if (p.sent < sizeof kIrHandshake) events |= POLLOUT;
      if (p.answer.missing() > 0) events |= POLLIN;
      fds.push_back({p.fd.get(), events, 0});
      earliest(until, p.deadline);
    }
    wait(std::move(fds), until);
  }

  Mode nearby() {
    status().online.store(false, std::memory_order_release);
    status().has_code.store(false, std::memory_order_release);
    status().link_state.store(0, std::memory_order_release);
    set_friend_code({});

    std::uint16_t port = 0;
    platform::UniqueFd listener;
    if (auto opened = open_listener(port)) {
      listener = std::move(*opened);
    } else {
      say(fmt::format("IR link: could not listen for nearby players: {}", opened.error().text));
    }
    std::optional<Advert> advert;
    bool advert_failed = false;
    NearbyLink link;

    const auto leave = [&](Mode next) {
      drop_link(link);
      pending_.clear();
      if (auto count = quiet_.count_now()) say(*count);
      listener.reset();
      if (advert) {
        std::error_code ignored;
        std::filesystem::remove(advert->path, ignored);
      }
      return next;
    };

    for (;;) {
      if (listener && !advert_failed) {
        if (!advert) {
          if (auto written = write_advert(port)) {
            advert = std::move(*written);
          } else {
            say(fmt::format("IR link: could not advertise to nearby players: {}", written.error()));
            advert_failed = true;
          }
        } else if (Clock::now() - advert->written >= kIrAdvertRefresh) {
          (void)common::write_file_atomic(advert->path, advert->contents);
          advert->written = Clock::now();
        }
      }

      for (;;) {
        auto command = e_.commands.try_recv();
        if (!command) {
          if (command.error() == common::RecvError::Disconnected) return leave(Mode::End);
          break;
        }
        if (auto* online = std::get_if<ir_command::GoOnline>(&*command)) {
          relay_ = online->relay;
          return leave(Mode::Relay);
        }
        if (auto* to = std::get_if<ir_command::LinkNearby>(&*command)) {
          if (link.fd) drop_link(link);
          status().link_state.store(1, std::memory_order_release);
          auto fd = link_to(to->address);
          if (!fd) {
            if (fd.error().kind != IrIoError::Kind::Interrupted) {
              say(fmt::format("IR link: could not reach {}: {}", to->address, fd.error().text));
              status().link_state.store(2, std::memory_order_release);
            }
            continue;
          }
          say(fmt::format("IR link: linked with {}", to->address));
          pending_.clear();
          link_up(link, std::move(*fd));
        } else if (std::holds_alternative<ir_command::Unlink>(*command)) {
          if (link.fd) {
            drop_link(link);
            say("IR link: unlinked");
          }
          status().link_state.store(0, std::memory_order_release);
        } else if (std::holds_alternative<ir_command::Shutdown>(*command)) {
          return leave(Mode::End);
        }
        // GoLocal, Join and Leave mean nothing here.
      }

      if (listener) accept_waiting(listener.get(), link);
      if (!link.fd) serve_pending(link);
      say_quiet_count_due();
      if (link.unsaid && Clock::now() - link.made >= kLinkSettled) say_unsaid(link);

      if (link.fd) {
        if (pump(link) == Pass::End) return leave(Mode::End);
      } else {
        if (!discard_batches()) return leave(Mode::End);
        idle_nearby(listener.get(), advert ? std::optional(advert->written + kIrAdvertRefresh) : std::nullopt);
      }
    }
  }

  // ---- relay -------------------------------------------------------------------------

  struct Outcome {
    enum class Kind { End, Nearby, NewRelay, Lost } kind;
    std::string why;  // Lost
  };
  static Outcome lost(std::string why) { return {Outcome::Kind::Lost, std::move(why)}; }

  static bool blank(const std::optional<std::string>& text) {
    return !text || text->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
  }

  Mode relay_mode() {
    status().online.store(true, std::memory_order_release);
    status().link_state.store(0, std::memory_order_release);
    // When the last connection attempt began; none yet, or the next may start at once.
    bool attempted = false;
    Clock::time_point last_attempt{};
    std::optional<netplay::FriendCode> pending_join;

    for (;;) {
      if (!discard_batches()) return Mode::End;
      for (;;) {
        auto command = e_.commands.try_recv();
        if (!command) {
          if (command.error() == common::RecvError::Disconnected) return Mode::End;
          break;
        }
        if (std::holds_alternative<ir_command::GoLocal>(*command)) return Mode::Nearby;
        if (std::holds_alternative<ir_command::Shutdown>(*command)) return Mode::End;
        if (auto* online = std::get_if<ir_command::GoOnline>(&*command)) {
          relay_ = online->relay;
          attempted = false;
        } else if (auto* join = std::get_if<ir_command::Join>(&*command)) {
          pending_join = netplay::FriendCode{join->code};
        } else if (std::holds_alternative<ir_command::Leave>(*command)) {
          pending_join.reset();
        }
      }

      if (blank(relay_)) {  // until a command gives one
        wait({}, std::nullopt);
        continue;
      }
      if (attempted && Clock::now() - last_attempt < kRelayRetry) {
        wait({}, last_attempt + kRelayRetry);
        continue;
      }
      attempted = true;
      last_attempt = Clock::now();
      auto fd = connect_relay();
      if (!fd) {
        if (fd.error().kind == IrIoError::Kind::Interrupted) return Mode::End;
        continue;  // silent; retried 2 s after this attempt began
      }

      const Outcome outcome = relay_connection(fd->get(), pending_join);
      fd->reset();
      status().has_code.store(false, std::memory_order_release);
      set_linked(false);
      set_friend_code({});
      switch (outcome.kind) {
        case Outcome::Kind::End: return Mode::End;
        case Outcome::Kind::Nearby: return Mode::Nearby;
        case Outcome::Kind::NewRelay: attempted = false; break;
        case Outcome::Kind::Lost: say(fmt::format("IR relay: connection lost: {}", outcome.why)); break;
      }
    }
  }

  std::expected<platform::UniqueFd, IrIoError> connect_relay() {
    return connect_with_timeout(*relay_, kRelayConnectTimeout, status(), true);
  }

  Outcome relay_connection(int fd, const std::optional<netplay::FriendCode>& pending_join) {
    set_no_delay(fd);
    if (auto s = checked_time_option(fd, SO_SNDTIMEO, kRelaySendTimeout); !s) return lost(s.error().text);
    if (auto s = checked_time_option(fd, SO_RCVTIMEO, kReadTimeout); !s) return lost(s.error().text);
    if (auto s = send_bytes(fd, netplay::kRelayHello, sizeof netplay::kRelayHello); !s) return lost(s.error().text);
    if (auto s = send_message(fd, netplay::relay::Hello{2}); !s) return lost(s.error().text);
    if (pending_join) {
      if (auto s = send_message(fd, netplay::relay::Join{*pending_join}); !s) return lost(s.error().text);
    }
    if (!discard_batches()) return {Outcome::Kind::End, {}};

    std::vector<std::uint8_t> buffer;
    std::uint8_t chunk[kRelayReadLimit];
    for (;;) {
      auto batch = e_.batches.try_recv();
      if (batch) {
        if (status().linked.load(std::memory_order_acquire)) {
          netplay::relay::Edges edges;
          netplay::encode_ir_edges(*batch, edges.bytes);
          if (auto s = send_message(fd, edges); !s) return lost(s.error().text);
        }
        continue;
      }
      if (batch.error() == common::RecvError::Disconnected) return {Outcome::Kind::End, {}};

      bool took_command = false;
      for (;;) {
        auto command = e_.commands.try_recv();
        if (!command) {
          if (command.error() == common::RecvError::Disconnected) return {Outcome::Kind::End, {}};
          break;
        }
        took_command = true;
        if (std::holds_alternative<ir_command::GoLocal>(*command)) return {Outcome::Kind::Nearby, {}};
        if (std::holds_alternative<ir_command::Shutdown>(*command)) return {Outcome::Kind::End, {}};
        if (auto* online = std::get_if<ir_command::GoOnline>(&*command)) {
          if (online->relay == relay_) continue;
          relay_ = online->relay;
          return {Outcome::Kind::NewRelay, {}};
        }
        if (auto* join = std::get_if<ir_command::Join>(&*command)) {
          if (auto s = send_message(fd, netplay::relay::Join{netplay::FriendCode{join->code}}); !s) {
            return lost(s.error().text);
          }
        } else if (std::holds_alternative<ir_command::Leave>(*command)) {
          if (auto s = send_message(fd, netplay::relay::Leave{}); !s) return lost(s.error().text);
        }
      }
      if (took_command) continue;

      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) continue;
        return lost(common::os_error_message(errno));
      }
      if (n == 0) return lost("relay disconnected");
      buffer.insert(buffer.end(), chunk, chunk + n);
      // The decoder refuses a length above 64 KiB as soon as the header is in, so the buffer
      // stays below one payload plus one read.
      for (;;) {
        auto decoded = netplay::decode_relay_message(buffer);
        if (!decoded) return lost(decoded.error().text());
        if (std::holds_alternative<netplay::Incomplete>(*decoded)) break;
        if (auto outcome = handle_relay_message(std::get<netplay::RelayMessage>(*decoded), fd)) return *outcome;
      }
    }
  }

  // Nothing: go on; else how the connection ends.
  std::optional<Outcome> handle_relay_message(const netplay::RelayMessage& message, int fd) {
    namespace r = netplay::relay;
    if (auto* welcome = std::get_if<r::Welcome>(&message)) {
      set_friend_code(welcome->code.bytes);
      status().has_code.store(true, std::memory_order_release);
      say(fmt::format("IR relay: connected. Your friend code is {}", netplay::friend_code_display(welcome->code)));
    } else if (std::holds_alternative<r::Paired>(message)) {
      set_linked(true);
      say("IR relay: paired with a peer");
    } else if (std::holds_alternative<r::PeerLeft>(message)) {
      set_linked(false);
      say("IR relay: the peer left");
    } else if (auto* notice = std::get_if<r::Notice>(&message)) {
      say(fmt::format("IR relay: {}", notice->text));
    } else if (std::holds_alternative<r::Ping>(message)) {
      if (auto s = send_message(fd, r::Pong{}); !s) return lost(s.error().text);
    } else if (auto* edges = std::get_if<r::Edges>(&message)) {
      if (!status().linked.load(std::memory_order_acquire)) return std::nullopt;  // not paired: dropped
      auto decoded = netplay::decode_ir_edges(edges->bytes.data(), edges->bytes.size());
      if (!decoded) return lost(decoded.error().text());
      for (const auto& edge : *decoded) {
        const std::uint64_t generation = status().generation.load(std::memory_order_acquire);
        if (!deliver({generation, edge.time, edge.level})) return Outcome{Outcome::Kind::End, {}};
      }
    }
    // Hello, Join, Leave and Pong from the relay mean nothing to a client.
    return std::nullopt;
  }

  platform::EventWake wake_;  // before the queues: their hooks write to it until they are closed
  IrLinkThreadEnds e_;
  IrReport report_;
  std::optional<std::string> relay_;
  std::vector<PendingHandshake> pending_;  // nearby mode: oldest first
  QuietConnections quiet_{"IR link: a nearby connection failed: ",
                          "IR link: nearby connections failed in or right after their handshake"};
};

}  // namespace

std::expected<platform::UniqueFd, IrIoError> connect_with_timeout(const std::string& address,
                                                                   std::chrono::seconds timeout,
                                                                   const IrLinkStatus& status, bool all_addresses) {
  const std::size_t colon = address.rfind(':');
  std::uint16_t port = 0;
  const std::string_view digits = colon == std::string::npos ? "" : std::string_view(address).substr(colon + 1);
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size()) {
    return std::unexpected(IrIoError{IrIoError::Kind::Os, "invalid socket address"});
  }
  platform::TcpConnectOptions options;
  options.timeout = timeout;
  options.all_addresses = all_addresses;
  options.cancelled = [&status] { return status.shutting_down.load(std::memory_order_acquire); };
  auto fd = platform::tcp_connect(std::string_view(address).substr(0, colon), port, options);
  if (!fd) {
    switch (fd.error().kind) {
      case platform::TcpConnectError::Kind::Cancelled:
        return std::unexpected(IrIoError{IrIoError::Kind::Interrupted, "shutting down"});
      case platform::TcpConnectError::Kind::TimedOut:
        return std::unexpected(IrIoError{IrIoError::Kind::TimedOut, "connect timed out"});
      default: return std::unexpected(IrIoError{IrIoError::Kind::Os, fd.error().text});
    }
  }
  if (auto b = set_blocking(fd->get()); !b) return std::unexpected(b.error());
  return std::move(*fd);
}

std::expected<void, IrIoError> ir_link_handshake(int fd) {
  if (auto b = set_blocking(fd); !b) return b;
  set_no_delay(fd);
  if (auto s = checked_time_option(fd, SO_SNDTIMEO, kHandshakeTimeout); !s) return s;
  if (auto s = checked_time_option(fd, SO_RCVTIMEO, kHandshakeTimeout); !s) return s;
  if (auto s = send_bytes(fd, kIrHandshake, sizeof kIrHandshake); !s) return s;
  std::uint8_t answer[sizeof kIrHandshake] = {};
  if (auto r = read_exact(fd, answer, sizeof answer); !r) return r;
  if (std::memcmp(answer, kIrHandshake, sizeof answer) != 0) {
    return std::unexpected(IrIoError{IrIoError::Kind::InvalidData, "peer is not an vrel2 IR endpoint"});
  }
  set_time_option(fd, SO_RCVTIMEO, kReadTimeout);
  return {};
}

void ir_link_thread(IrLinkThreadEnds ends, IrReport report) {
  LinkThread thread(std::move(ends), std::move(report));
  thread.run();
}

std::unique_ptr<IrLink> start_ir_link(const std::string& name, const std::optional<std::string>& relay,
                                      IrReport report) {
  return std::make_unique<IrLink>(name, relay, [report = std::move(report)](IrLinkThreadEnds ends) {
    ir_link_thread(std::move(ends), report);
  });
}

}  // namespace core::host
