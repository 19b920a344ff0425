#include "device-helper/session.hpp"

#include <mutex>

#include "device-helper/token.hpp"
#include "device-helper/watch.hpp"
#include "libpocklet/pocklet.h"
#include "platform/privilege.hpp"

namespace device_helper {

namespace pd = pocklet_device;
namespace response = pocklet_device::response;
namespace request = pocklet_device::request;
using pocklet_device::PageError;

namespace {

// Reads one request. `nullopt` when the client has closed its end.
std::expected<std::optional<pd::HelperRequest>, ProtocolError> next_request(int fd) {
  auto body = pd::read_frame(fd);
  if (!body) {
    if (body.error().kind == ProtocolError::Kind::Closed) return std::nullopt;
    return std::unexpected(body.error());
  }
  auto decoded = pd::helper_decode_request(*body);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional(std::move(*decoded));
}

std::expected<void, ProtocolError> reply(int fd, const pd::HelperResponse& message) {
  return pd::write_frame(fd, pd::helper_encode_response(message));
}

// A call that may reach the USB device: root's rights and the transfer lock held.
template <class F>
auto device_call(F&& call) {
  const auto hold = hold_transfer_lock();
  platform::RootSection root;
  return call();
}

response::OpenResult open_result_for(int n, pocklet_handheld** list, std::optional<pd::HandheldList>& held) {
  auto selected = pd::select_single_handheld(n, list);
  if (selected) {
    held = std::move(*selected);
    const pocklet_handheld* handle = held->selected();
    return {pd::OpenStatus::Ok, 0, handle != nullptr && handle->unit != nullptr ? handle->unit : ""};
  }
  // The refused list was released inside the selection, with the lock and root's rights
  // of the caller's section below.
  switch (selected.error().kind) {
    case pd::DeviceError::Kind::Blocked:
      return {pd::OpenStatus::NotAccessible, 0, {}};
    case pd::DeviceError::Kind::NotFound:
      return {pd::OpenStatus::NoHandheld, 0, {}};
    case pd::DeviceError::Kind::Multiple:
      return {pd::OpenStatus::SeveralHandhelds, 0, {}};
    default:
      return {pd::OpenStatus::EnumerationFailed, selected.error().code, {}};
  }
}

class Dispatcher {
 public:
  explicit Dispatcher(SessionHandler& handler) : handler_(handler) {}
  pd::HelperResponse operator()(const request::Hello&) const { return response::HelloResult{true}; }
  pd::HelperResponse operator()(const request::Open&) const { return handler_.open(); }
  pd::HelperResponse operator()(const request::ReadPage& read) const {
    if (!handler_.is_open()) return response::PageData{PageError::not_open()};
    return handler_.read_page(read.page);
  }
  pd::HelperResponse operator()(const request::WritePage& write) const {
    if (!handler_.is_open()) return response::Status{PageError::not_open()};
    return handler_.write_page(write.page, write.data);
  }
  pd::HelperResponse operator()(const request::Flush&) const {
    if (!handler_.is_open()) return response::Status{PageError::not_open()};
    return handler_.flush();
  }
  pd::HelperResponse operator()(const request::Bye&) const { return response::Status{std::monostate{}}; }

 private:
  SessionHandler& handler_;
};

std::expected<void, ProtocolError> serve(int fd, std::span<const std::uint8_t> expected_token,
                                         SessionHandler& handler) {
  auto first = next_request(fd);
  if (!first) return std::unexpected(first.error());
  if (!*first) return {};
  const auto* hello = std::get_if<request::Hello>(&**first);
  const bool accepted = hello != nullptr && token_matches(expected_token, hello->token);
  if (auto sent = reply(fd, response::HelloResult{accepted}); !sent) return sent;
  if (!accepted) return {};

  for (;;) {
    auto next = next_request(fd);
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    const pd::HelperRequest& message = **next;
    auto answer = std::visit(Dispatcher(handler), message);
    auto sent = reply(fd, answer);
    if (std::holds_alternative<request::Bye>(message)) return {};
    if (!sent) return sent;
  }
}

}  // namespace

response::OpenResult MockHandler::open() {
  pages_ = pd::MockPages::fresh();
  return {pd::OpenStatus::Ok, 0, "mock"};
}

response::PageData MockHandler::read_page(std::uint16_t page) {
  if (page == pd::kFinishPage) return {pd::Page{}};
  if (page > pd::kFinishPage) return {PageError::bad_page()};
  return {pages_->read(page)};
}

response::Status MockHandler::write_page(std::uint16_t page, const pd::Page& data) {
  if (page > pd::kLastPage) return {PageError::bad_page()};
  pages_->write(page, data);
  return {std::monostate{}};
}

response::Status MockHandler::flush() { return {std::monostate{}}; }

response::OpenResult DeviceHandler::open() {
  // The held handheld is released before enumerating again: it would be found twice.
  close();
  pocklet_handheld** usb = nullptr;
  const int usb_result = device_call([&] { return pocklet_platform_enumerate(&usb); });
  // The endpoint half follows the invoking user's environment and removes stale endpoint
  // files with that user's rights only.
  pocklet_handheld** emu = nullptr;
  const int emu_result = pocklet_emu_enumerate(&emu);
  return device_call([&] {
    pocklet_handheld** joined = nullptr;
    const int n = pd::join_enumerations(usb_result, usb, emu_result, emu, &joined);
    return open_result_for(n, joined, list_);
  });
}

response::PageData DeviceHandler::read_page(std::uint16_t page) {
  if (page > pd::kFinishPage) return {PageError::bad_page()};
  pd::Page scratch{};
  const int r = device_call(
      [&] { return pocklet_handheld_read_page(list_->selected(), page, scratch.data(), scratch.size()); });
  if (r < 0) return {PageError::library(r)};
  return {scratch};
}

response::Status DeviceHandler::write_page(std::uint16_t page, const pd::Page& data) {
  if (page > pd::kLastPage) return {PageError::bad_page()};
  const int r = device_call(
      [&] { return pocklet_handheld_write_page(list_->selected(), page, data.data(), data.size()); });
  if (r < 0) return {PageError::library(r)};
  return {std::monostate{}};
}

response::Status DeviceHandler::flush() {
  pd::Page scratch{};
  const int r = device_call(
      [&] { return pocklet_handheld_read_page(list_->selected(), pd::kFinishPage, scratch.data(), scratch.size()); });
  if (r < 0) return {PageError::library(r)};
  return {std::monostate{}};
}

void DeviceHandler::close() {
  if (list_) device_call([&] { list_.reset(); });
}

std::expected<void, ProtocolError> run_session(platform::UniqueFd connection,
                                               std::span<const std::uint8_t> expected_token, SessionHandler& handler) {
  auto result = serve(connection.get(), expected_token, handler);
  handler.close();
  connection.reset();
  return result;
}

std::expected<void, ProtocolError> mock_session(platform::UniqueFd connection,
                                                std::span<const std::uint8_t> expected_token) {
  MockHandler handler;
  return run_session(std::move(connection), expected_token, handler);
}

std::expected<void, ProtocolError> device_session(platform::UniqueFd connection,
                                                  std::span<const std::uint8_t> expected_token) {
  DeviceHandler handler;
  return run_session(std::move(connection), expected_token, handler);
}

}  // namespace device_helper
