#pragma once
// The infrared link thread: the only code that touches the link's sockets and advert files.
//
// Nearby mode (no relay address): a listener on 127.0.0.1 advertised in the advert folder;
// a link is made by LinkNearby (connect) or by accepting a nearby window, after an 8-byte
// handshake both ways ("VREL2IR" and version 2). Edges then cross as raw 9-byte records.
// Relay mode: a TCP connection to the relay with its hello and framed messages; the relay
// pairs two users by friend code and forwards Edges between them.
//
// The thread never blocks for long while it works: socket reads wait at most 1 ms and
// connection attempts look at `shutting_down` at least every 250 ms. Idle (no link, no
// relay connection) it sleeps in poll() until a socket or a queue has something for it or
// a time-out of its own is due (a handshake's, the advert's refresh, the relay's retry).
// An accepted nearby connection goes through its handshake without blocking, a little in
// every pass, with 2 s to finish it; at most 16 wait at once (a new one closes the one that
// has gone longest without a handshake byte), so silent, slow or stalled connections hold up
// neither each other nor a real peer, which sends its 8 bytes at once. It ends on Shutdown,
// on a closed command or batch queue, on a closed edge queue (the machine is gone), or when
// `shutting_down` interrupts a connection attempt. Every problem is one line on standard
// error (or the given report function) and ends at most the link or the relay connection;
// but nearby connections that fail in their handshake, whatever they sent, and accepted
// links that drop within 2 s go through QuietConnections: the first of a minute as it is,
// the others as one count (while such a count runs, a new accepted link is said once it has
// lasted 2 s).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/host/ir_nearby_stream.hpp"
#include "core/ir_link.hpp"
#include "platform/unique_fd.hpp"

namespace core::host {

inline constexpr std::size_t kNearbyReadLimit = 1024;
inline constexpr std::size_t kRelayReadLimit = 4096;
inline constexpr std::size_t kMaxPendingHandshakes = 16;

// One line without its line break; the default prints it to standard error.
using IrReport = std::function<void(const std::string& line)>;

struct IrIoError {
  enum class Kind { Interrupted, TimedOut, InvalidData, Os };
  Kind kind = Kind::Os;
  std::string text;
};

// Connects to "host:port" (an IPv6 host may be written in brackets) within `timeout`, trying
// at most 250 ms at a time and giving up with "shutting down" (Interrupted) as soon as the
// status says the link is ending. Each resolved address is tried in turn when `all_addresses`,
// else only the first. The socket is left blocking, as the link's reads and writes expect.
std::expected<platform::UniqueFd, IrIoError> connect_with_timeout(const std::string& address,
                                                                   std::chrono::seconds timeout,
                                                                   const IrLinkStatus& status, bool all_addresses);

// Sends the 8 handshake bytes, reads 8 and compares them (2 s send and receive time-outs);
// then sets the 1 ms receive time-out the edge loop relies on. A peer with other bytes (another
// version included) is refused with "peer is not an vrel2 IR endpoint".
std::expected<void, IrIoError> ir_link_handshake(int fd);

// The thread body.
void ir_link_thread(IrLinkThreadEnds ends, IrReport report = {});

// The machine's IrLink with this thread behind it.
std::unique_ptr<IrLink> start_ir_link(const std::string& name, const std::optional<std::string>& relay,
                                      IrReport report = {});

}  // namespace core::host
