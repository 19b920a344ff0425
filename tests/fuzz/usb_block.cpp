// The emulated USB block between a host that sends any request and firmware that writes any
// register: each input byte picks the next step (a host request with the bytes that follow,
// a register or buffer-window access, a cable change). Whatever the order, every reply is one
// the endpoint protocol can carry and no access leaves the block's buffers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/usb_block.hpp"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out;
    while (n-- > 0 && !empty()) out.push_back(byte());
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

// The block reports register writes on standard output; the fuzzer needs none of it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  core::UsbBlock block;
  block.set_cable_state(true);
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    switch (op % 6) {
      case 0: {  // a host request: endpoint, token, a payload of up to 127 bytes
        core::UsbRequest request;
        request.endpoint = in.byte() & 0x03;
        request.token = static_cast<core::UsbToken>(in.byte() % 3);
        request.payload = in.bytes(in.byte() & 0x7F);
        const core::UsbReply reply = block.handle_request(request);
        if (static_cast<unsigned>(reply.kind) > 4) std::abort();
        if (reply.kind != core::UsbReplyKind::Data && !reply.data.empty()) std::abort();
        if (reply.data.size() > 64) std::abort();  // one packet of a full-speed endpoint
        break;
      }
      case 1: block.register_write(static_cast<std::uint8_t>(0x70 + in.byte() % 8), in.byte()); break;
      case 2: (void)block.register_read(static_cast<std::uint8_t>(0x70 + in.byte() % 8)); break;
      case 3:
        if (block.window_on()) block.window_write(in.byte() % core::UsbBlock::kWindowSize, in.byte());
        break;
      case 4:
        if (block.window_on()) (void)block.window_read(in.byte() % core::UsbBlock::kWindowSize);
        break;
      case 5: block.set_cable_state((in.byte() & 1) != 0); break;
    }
    (void)block.wants_interrupt();
    (void)block.attached();
  }
  return 0;
}
