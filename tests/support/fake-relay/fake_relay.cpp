/*
 * Serves every client from one thread, which in each round polls the sockets, accepts, reads and
 * answers, then sends the delayed frames that are due. Test threads reach the same client table
 * through the public calls, and mutex_ guards it on both sides. Entries are never erased: a
 * dropped client only loses its descriptor, so its index, hello and received messages stay
 * readable. Functions that run inside a round or end in _locked expect mutex_ to be held already.
 */
#include "fake-relay/fake_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <variant>

#include "platform/signals.hpp"

namespace fake_relay {
namespace {

// The port in the zeroed address is 0, so the kernel picks a free one.
platform::UniqueFd loopback_listener(int backlog, std::uint16_t& port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  // Reads the address back, since only the kernel knows which port it chose.
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

FakeRelay::FakeRelay(Options options) : options_(std::move(options)) {
  platform::ignore_sigpipe();
  listener_ = loopback_listener(16, port_);
  // Started last, because run uses the listener at once.
  thread_ = std::thread([this] { run(); });
}

FakeRelay::~FakeRelay() {
  // No wake-up is needed: poll waits at most 1 ms, so the thread soon sees the flag.
  stop_ = true;
  thread_.join();
}

std::size_t FakeRelay::clients() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::vector<std::uint8_t> FakeRelay::hello(std::size_t client) const {
  std::lock_guard lock(mutex_);
  return client < clients_.size() ? clients_[client].hello : std::vector<std::uint8_t>{};
}

std::vector<netplay::RelayMessage> FakeRelay::received(std::size_t client) const {
  std::lock_guard lock(mutex_);
  return client < clients_.size() ? clients_[client].received : std::vector<netplay::RelayMessage>{};
}

bool FakeRelay::connected(std::size_t client) const {
  std::lock_guard lock(mutex_);
  return client < clients_.size() && clients_[client].fd.valid();
}

void FakeRelay::send(std::size_t client, const netplay::RelayMessage& message) {
  send_raw(client, netplay::encode_relay_message(message));
}

void FakeRelay::send_raw(std::size_t client, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  write_locked(client, bytes);
}

void FakeRelay::disconnect(std::size_t client) {
  std::lock_guard lock(mutex_);
  drop_locked(client);
}

bool FakeRelay::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An unknown index or a dropped client is ignored. A failed write drops the client, which can call
// back here for its peer.
void FakeRelay::write_locked(std::size_t index, const std::vector<std::uint8_t>& bytes) {
  if (index >= clients_.size() || !clients_[index].fd) return;
  if (platform::send_all(clients_[index].fd.get(), bytes.data(), bytes.size()) != 0) drop_locked(index);
}

void FakeRelay::drop_locked(std::size_t index) {
  Client& c = clients_[index];
  if (!c.fd) return;
  // Cleared first, so a second drop of the same client returns at the check above.
  c.fd.reset();
  if (c.peer) {
    const std::size_t peer = *c.peer;
    // Both links go before PeerLeft is written. With 0 and 1 paired, dropping 0 writes to 1; if
    // that fails too, drop_locked(1) finds no peer and the recursion ends.
    c.peer.reset();
    clients_[peer].peer.reset();
    write_locked(peer, netplay::encode_relay_message(netplay::relay::PeerLeft{}));
  }
}

void FakeRelay::run() {
  while (!stop_) {
    std::vector<pollfd> polls;
    std::vector<std::size_t> owners;
    {
      std::lock_guard lock(mutex_);
      polls.push_back({listener_.get(), POLLIN, 0});
      // owners runs parallel to polls and holds client indexes; SIZE_MAX marks the listener.
      owners.push_back(SIZE_MAX);
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].fd) {
          polls.push_back({clients_[i].fd.get(), POLLIN, 0});
          owners.push_back(i);
        }
      }
    }
    ::poll(polls.data(), polls.size(), 1);
    // The lock was free during poll, so tests could call in. The indexes in owners still hold,
    // even when accept_clients grows the table.
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < polls.size(); ++k) {
      // Hang-ups and errors also go to read_client, where recv reports the end and the client is
      // dropped.
      if ((polls[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (owners[k] == SIZE_MAX) {
        accept_clients();
      } else {
        read_client(owners[k]);
      }
    }
    // Runs after the reads, so with a zero delay Edges leave in the round that read them.
    forward_due();
  }
}

void FakeRelay::accept_clients() {
  // Takes one connection per round; others waiting keep the listener readable for the next.
  const int raw = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (raw < 0) return;
  // Writes block (small frames); reads are driven by poll and never wait.
  const int flags = ::fcntl(raw, F_GETFL);
  ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK);
  // Edges must cross at once: without this, small frames wait for the peer's delayed ACK.
  const int on = 1;
  ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Client c;
  c.fd = platform::UniqueFd(raw);
  clients_.push_back(std::move(c));
}

void FakeRelay::read_client(std::size_t index) {
  Client& c = clients_[index];
  std::uint8_t chunk[4096];
  const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n <= 0) {
    // Nothing to read yet is no reason to drop the client; end of stream and other errors are.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    drop_locked(index);
    return;
  }
  std::size_t used = 0;
  // The hello can arrive in pieces. With 5 bytes and then 10, the second read gives 3 to the hello
  // and 7 to the buffer.
  while (c.hello.size() < sizeof netplay::kRelayHello && used < static_cast<std::size_t>(n)) {
    c.hello.push_back(chunk[used++]);
  }
  if (c.hello.size() == sizeof netplay::kRelayHello &&
      std::memcmp(c.hello.data(), netplay::kRelayHello, sizeof netplay::kRelayHello) != 0) {
    drop_locked(index);
    return;
  }
  c.buffer.insert(c.buffer.end(), chunk + used, chunk + n);
  // One read can hold several messages. The loop relies on decode_relay_message taking each
  // decoded message out of the buffer; an incomplete tail stays for the next read.
  for (;;) {
    auto decoded = netplay::decode_relay_message(clients_[index].buffer);
    if (!decoded) {
      drop_locked(index);
      return;
    }
    if (std::holds_alternative<netplay::Incomplete>(*decoded)) return;
    const auto message = std::get<netplay::RelayMessage>(*decoded);
    clients_[index].received.push_back(message);
    handle(index, message);
    // A failed reply in handle may have dropped this client, and then its remaining bytes are not
    // handled.
    if (!clients_[index].fd) return;
  }
}

void FakeRelay::handle(std::size_t index, const netplay::RelayMessage& message) {
  namespace r = netplay::relay;
  if (std::holds_alternative<r::Hello>(message)) {
    // The list wraps around: with four codes, the fifth Hello gets the first code again.
    const std::string code = options_.codes[next_code_++ % options_.codes.size()];
    clients_[index].code = code;
    write_locked(index, netplay::encode_relay_message(r::Welcome{1, *netplay::friend_code_check(code)}));
  } else if (const auto* join = std::get_if<r::Join>(&message)) {
    // Brings the code into the text form that the clients' codes are stored in, so plain
    // comparison works.
    const std::string wanted = netplay::friend_code_display(join->code);
    for (std::size_t other = 0; other < clients_.size(); ++other) {
      Client& o = clients_[other];
      // Skips the sender itself, dropped clients, other codes and clients already paired. When
      // nobody fits, the Join gets no answer.
      if (other == index || !o.fd || o.code != wanted || o.peer || clients_[index].peer) continue;
      o.peer = index;
      clients_[index].peer = other;
      write_locked(index, netplay::encode_relay_message(r::Paired{}));
      write_locked(other, netplay::encode_relay_message(r::Paired{}));
      break;
    }
  } else if (std::holds_alternative<r::Leave>(message)) {
    if (auto peer = clients_[index].peer) {
      // peer is a copy of the index, so it outlives this reset.
      clients_[index].peer.reset();
      clients_[*peer].peer.reset();
      write_locked(*peer, netplay::encode_relay_message(r::PeerLeft{}));
    }
  } else if (std::holds_alternative<r::Edges>(message)) {
    if (auto peer = clients_[index].peer) {
      // The receiver is fixed here, and PeerLeft does not pass through this queue, so it can
      // overtake Edges still waiting.
      delayed_.push_back({std::chrono::steady_clock::now() + options_.forward_delay, *peer,
                          netplay::encode_relay_message(message)});
    }
  }
}

void FakeRelay::forward_due() {
  const auto now = std::chrono::steady_clock::now();
  // Every entry gets the same delay, so the queue is in order of due time and checking the front
  // is enough.
  while (!delayed_.empty() && delayed_.front().due <= now) {
    const Delayed d = std::move(delayed_.front());
    delayed_.pop_front();
    write_locked(d.client, d.bytes);
  }
}

StalledListener::StalledListener() {
  listener_ = loopback_listener(0, port_);
  // Fill the accept queue; nothing is ever accepted, so later attempts get no answer.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so connect returns at once even when the queue is full.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Kept open so that the fillers go on occupying the queue.
    fillers_.push_back(std::move(fd));
  }
  // Gives the kernel time to settle the fillers before a client tries to connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace fake_relay
