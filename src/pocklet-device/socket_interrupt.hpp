#pragma once
// Lets another thread end the device I/O a worker is blocked in: the window that closes, so
// its worker sees the stop command at once instead of after a read that may never return.
//
// The worker's door watches the socket of each helper connection and emulator endpoint it
// opens. `interrupt`, from any thread, shuts every watched socket down both ways (a blocked
// read then returns at once, the exchange fails) and every socket watched later as it comes.
// A watch keeps a duplicate of its socket, so the owner may close its own descriptor, and the
// number be reused, while the watch still lives. Copies share one state.

#include <cstdint>
#include <memory>

namespace pocklet_device {

class SocketInterrupt {
  struct State;

 public:
  // Watches one socket until dropped.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

    // True once the interrupt that watches the socket has fired.
    bool interrupted() const;

   private:
    friend class SocketInterrupt;
    Watch(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void stop();

    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  SocketInterrupt();

  // Watches `fd` (a negative one, or one that cannot be duplicated, is not watched). After
  // `interrupt` the socket is shut down at once.
  Watch watch(int fd) const;
  // Shuts every watched socket down, now and from now on.
  void interrupt() const;
  bool interrupted() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pocklet_device
