#pragma once
// A USB host for the tests that speaks to the machine's USB block through the machine's
// cable (the same request and reply channels the endpoint server uses): bulk-only transport
// on endpoint 1 with 31-byte command wrappers and 13-byte status wrappers, and the page
// protocol on top (command blocks to sector 49, page data from sector 88 and to sector 51).
// The test thread drives the machine between a request and its reply.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "core/usb_host_link.hpp"
#include "handheld_fixture.hpp"

namespace firmware_images::test {

using Bytes = std::vector<std::uint8_t>;

class UsbHost {
 public:
  explicit UsbHost(Handheld& handheld) : handheld_(handheld) {
    auto [request_tx, request_rx] = common::channel<core::UsbRequest>();
    auto [reply_tx, reply_rx] = common::channel<core::UsbReply>();
    requests_ = std::move(request_tx);
    replies_ = std::move(reply_rx);
    handheld_.machine->set_usb_host_link(core::UsbHostLink(std::move(request_rx), std::move(reply_tx), cable_));
  }

  // One transfer, repeated while the device answers Nak; the machine runs until the reply
  // comes (at most two seconds of machine time per attempt).
  core::UsbReply transfer(std::uint8_t endpoint, core::UsbToken token, Bytes payload = {}) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      (void)requests_.send({endpoint, token, payload});
      const std::uint64_t give_up = handheld_.machine->cycles() + 16'000'000;
      while (true) {
        handheld_.machine->run_until(handheld_.machine->cycles() + 2'000);
        if (auto reply = replies_.try_recv()) {
          if (reply->kind != core::UsbReplyKind::Nak) return std::move(*reply);
          break;
        }
        if (handheld_.machine->cycles() > give_up) return {core::UsbReplyKind::Stall, {}};
      }
    }
    return {core::UsbReplyKind::Nak, {}};
  }

  // A bulk-only READ(10) (in) or WRITE(10) (out) of `length` bytes from sector `lba`; gives
  // the data read and the status byte of the status wrapper, or what went wrong.
  struct Result {
    Bytes data;
    std::uint8_t status = 0xFF;
  };
  std::expected<Result, std::string> command(bool in, std::uint32_t lba, std::uint32_t length, const Bytes& out = {}) {
    const std::uint32_t tag = ++tag_;
    Bytes cbw(31, 0);
    std::copy_n("USBC", 4, cbw.begin());
    put_le32(cbw, 4, tag);
    put_le32(cbw, 8, length);
    cbw[12] = in ? 0x80 : 0x00;
    cbw[14] = 10;
    cbw[15] = in ? 0x28 : 0x2A;
    cbw[17] = static_cast<std::uint8_t>(lba >> 24);
    cbw[18] = static_cast<std::uint8_t>(lba >> 16);
    cbw[19] = static_cast<std::uint8_t>(lba >> 8);
    cbw[20] = static_cast<std::uint8_t>(lba);
    const std::uint16_t blocks = static_cast<std::uint16_t>((length + 511) / 512);
    cbw[22] = static_cast<std::uint8_t>(blocks >> 8);
    cbw[23] = static_cast<std::uint8_t>(blocks);
    if (auto r = transfer(1, core::UsbToken::Out, cbw); r.kind != core::UsbReplyKind::Ack) {
      return std::unexpected("command wrapper not accepted: " + kind_name(r.kind));
    }
    Result result;
    if (in) {
      while (result.data.size() < length) {
        const auto r = transfer(1, core::UsbToken::In);
        if (r.kind != core::UsbReplyKind::Data) return std::unexpected("data IN: " + kind_name(r.kind));
        result.data.insert(result.data.end(), r.data.begin(), r.data.end());
        if (r.data.size() < 64) break;
      }
    } else {
      for (std::size_t at = 0; at < out.size(); at += 64) {
        const Bytes piece(out.begin() + static_cast<std::ptrdiff_t>(at),
                          out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), at + 64)));
        if (auto r = transfer(1, core::UsbToken::Out, piece); r.kind != core::UsbReplyKind::Ack) {
          return std::unexpected("data OUT: " + kind_name(r.kind));
        }
      }
    }
    const auto csw = transfer(1, core::UsbToken::In);
    if (csw.kind != core::UsbReplyKind::Data) return std::unexpected("status: " + kind_name(csw.kind));
    if (csw.data.size() != 13) return std::unexpected("status wrapper of " + std::to_string(csw.data.size()) + " bytes");
    if (!std::equal(csw.data.begin(), csw.data.begin() + 4, "USBS")) return std::unexpected("bad status signature");
    if (le32(csw.data, 4) != tag) return std::unexpected("status tag mismatch");
    result.status = csw.data[12];
    return result;
  }

  std::expected<Bytes, std::string> read_sectors(std::uint32_t lba, std::uint32_t length) {
    auto r = command(true, lba, length);
    if (!r) return std::unexpected(r.error());
    if (r->status != 0) return std::unexpected("read failed with status " + std::to_string(r->status));
    return std::move(r->data);
  }
  // The status byte of a sector write.
  std::expected<std::uint8_t, std::string> write_sectors(std::uint32_t lba, const Bytes& data) {
    auto r = command(false, lba, static_cast<std::uint32_t>(data.size()), data);
    if (!r) return std::unexpected(r.error());
    return r->status;
  }

  // Command blocks of the page protocol, written to sector 49.
  std::expected<std::uint8_t, std::string> send_block(Bytes leading) {
    leading.resize(512, 0);
    return write_sectors(49, leading);
  }
  static Bytes read_block(std::uint32_t page) { return {0x28, be(page, 3), be(page, 2), be(page, 1), be(page, 0)}; }
  static Bytes write_block(std::uint32_t page) {
    return {0x2A, be(page, 3), be(page, 2), be(page, 1), be(page, 0), 0x00, 0x00, 0x10, 0x00};
  }

  // Begin, read block, 4100 bytes (rounded to 4608) from sector 88, end; the page is bytes
  // 4..4099 of the data.
  std::expected<Bytes, std::string> read_page(std::uint32_t page) {
    if (auto s = send_block({0x80}); !s || *s != 0) return std::unexpected("begin refused");
    if (auto s = send_block(read_block(page)); !s || *s != 0) return std::unexpected("read block refused");
    auto data = read_sectors(88, 4608);
    (void)send_block({0x81});
    if (!data) return std::unexpected(data.error());
    if (data->size() != 4608) return std::unexpected("page data of " + std::to_string(data->size()) + " bytes");
    last_page_header_.assign(data->begin(), data->begin() + 4);
    return Bytes(data->begin() + 4, data->begin() + 4100);
  }
  // Begin, write block, the 4096 bytes to sector 51, end: the status byte of the data write.
  std::expected<std::uint8_t, std::string> write_page(std::uint32_t page, const Bytes& data) {
    if (auto s = send_block({0x80}); !s || *s != 0) return std::unexpected("begin refused");
    if (auto s = send_block(write_block(page)); !s || *s != 0) return std::unexpected("write block refused");
    auto status = write_sectors(51, data);
    (void)send_block({0x81});
    return status;
  }

  const Bytes& last_page_header() const { return last_page_header_; }

 private:
  static std::uint8_t be(std::uint32_t v, int byte) { return static_cast<std::uint8_t>(v >> (8 * byte)); }
  static void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
  }
  static std::string kind_name(core::UsbReplyKind k) {
    switch (k) {
      case core::UsbReplyKind::Ack: return "Ack";
      case core::UsbReplyKind::Nak: return "Nak";
      case core::UsbReplyKind::Stall: return "Stall";
      case core::UsbReplyKind::Data: return "Data";
      case core::UsbReplyKind::Detached: return "Detached";
    }
    return "?";
  }

  Handheld& handheld_;
  std::shared_ptr<core::CableFlag> cable_ = std::make_shared<core::CableFlag>(true);
  common::Sender<core::UsbRequest> requests_;
  common::Receiver<core::UsbReply> replies_;
  std::uint32_t tag_ = 0;
  Bytes last_page_header_;
};

}  // namespace firmware_images::test
