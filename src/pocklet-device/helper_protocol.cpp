#include "pocklet-device/helper_protocol.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "common/le.hpp"
#include "common/os_error.hpp"
#include "platform/read_exact.hpp"
#include "platform/signals.hpp"

namespace pocklet_device {
namespace {

constexpr std::uint8_t kTagOpen = 1;
constexpr std::uint8_t kTagReadPage = 2;
constexpr std::uint8_t kTagWritePage = 3;
constexpr std::uint8_t kTagFlush = 4;
constexpr std::uint8_t kTagBye = 5;
constexpr std::uint8_t kTagHello = 6;

constexpr std::uint8_t kTagOpenResult = 1;
constexpr std::uint8_t kTagPageData = 2;
constexpr std::uint8_t kTagStatus = 3;
constexpr std::uint8_t kTagHelloResult = 4;

constexpr std::size_t kMaxToken = std::numeric_limits<std::uint16_t>::max();

std::unexpected<ProtocolError> malformed() { return std::unexpected(ProtocolError{ProtocolError::Kind::Malformed}); }

void append_page_error(std::vector<std::uint8_t>& out, const PageError& error) {
  out.push_back(static_cast<std::uint8_t>(error.kind));
  if (error.kind == PageError::Kind::LibraryCode) common::append_le32(out, static_cast<std::uint32_t>(error.code));
}

std::int32_t load_i32(const std::uint8_t* p) { return static_cast<std::int32_t>(common::load_le32(p)); }

// The error after the 1 of a PageData or Status: kind at byte 2, a LibraryCode's code at 3..6.
std::expected<PageError, ProtocolError> decode_page_error(std::span<const std::uint8_t> body) {
  if (body.size() < 3) return malformed();
  switch (body[2]) {
    case 0:
      if (body.size() < 7) return malformed();
      return PageError::library(load_i32(&body[3]));
    case 1:
      return PageError::bad_page();
    case 2:
      return PageError::not_open();
    default:
      return malformed();
  }
}

struct RequestEncoder {
  std::vector<std::uint8_t>& out;
  void operator()(const request::Hello& hello) const {
    const std::size_t n = std::min(hello.token.size(), kMaxToken);
    out.push_back(kTagHello);
    common::append_le16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), hello.token.begin(), hello.token.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void operator()(const request::Open&) const { out.push_back(kTagOpen); }
  void operator()(const request::ReadPage& read) const {
    out.push_back(kTagReadPage);
    common::append_le16(out, read.page);
  }
  void operator()(const request::WritePage& write) const {
    out.push_back(kTagWritePage);
    common::append_le16(out, write.page);
    out.insert(out.end(), write.data.begin(), write.data.end());
  }
  void operator()(const request::Flush&) const { out.push_back(kTagFlush); }
  void operator()(const request::Bye&) const { out.push_back(kTagBye); }
};

struct ResponseEncoder {
  std::vector<std::uint8_t>& out;
  void operator()(const response::HelloResult& hello) const {
    out.push_back(kTagHelloResult);
    out.push_back(hello.accepted ? 1 : 0);
  }
  void operator()(const response::OpenResult& open) const {
    out.push_back(kTagOpenResult);
    out.push_back(static_cast<std::uint8_t>(open.status));
    if (open.status == OpenStatus::EnumerationFailed) common::append_le32(out, static_cast<std::uint32_t>(open.code));
    if (open.status == OpenStatus::Ok) {
      const std::size_t n = std::min(open.unit.size(), kMaxUnitLen);
      common::append_le16(out, static_cast<std::uint16_t>(n));
      out.insert(out.end(), open.unit.begin(), open.unit.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  void operator()(const response::PageData& data) const {
    out.push_back(kTagPageData);
    if (const auto* page = std::get_if<Page>(&data.result)) {
      out.push_back(0);
      out.insert(out.end(), page->begin(), page->end());
    } else {
      out.push_back(1);
      append_page_error(out, std::get<PageError>(data.result));
    }
  }
  void operator()(const response::Status& status) const {
    out.push_back(kTagStatus);
    if (status.ok()) {
      out.push_back(0);
    } else {
      out.push_back(1);
      append_page_error(out, std::get<PageError>(status.result));
    }
  }
};

// Reads exactly `length` bytes. `Closed` when the stream ends first, `TimedOut` when the
// deadline passes first.
std::expected<void, ProtocolError> read_exact(int fd, std::uint8_t* data, std::size_t length,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto read = deadline ? platform::read_exact(fd, data, length, *deadline) : platform::read_exact(fd, data, length);
  if (read) return {};
  if (read.error().ended()) return std::unexpected(ProtocolError{ProtocolError::Kind::Closed});
  if (deadline && read.error().os_error == ETIMEDOUT) {
    return std::unexpected(ProtocolError{ProtocolError::Kind::TimedOut});
  }
  return std::unexpected(ProtocolError::system(read.error().os_error));
}

}  // namespace

std::vector<std::uint8_t> helper_encode_request(const HelperRequest& request) {
  std::vector<std::uint8_t> out;
  std::visit(RequestEncoder{out}, request);
  return out;
}

std::vector<std::uint8_t> helper_encode_response(const HelperResponse& response) {
  std::vector<std::uint8_t> out;
  std::visit(ResponseEncoder{out}, response);
  return out;
}

std::string protocol_error_text(const ProtocolError& error) {
  switch (error.kind) {
    case ProtocolError::Kind::FrameTooLarge:
      return "frame too large";
    case ProtocolError::Kind::Malformed:
      return "malformed message";
    case ProtocolError::Kind::Closed:
      return "failed to fill whole buffer";
    case ProtocolError::Kind::WriteZero:
      return "failed to write whole buffer";
    case ProtocolError::Kind::TimedOut:
      return "no answer in time";
    case ProtocolError::Kind::System:
      break;
  }
  return common::os_error_text(error.error);
}

std::expected<HelperRequest, ProtocolError> helper_decode_request(std::span<const std::uint8_t> body) {
  if (body.empty()) return malformed();
  switch (body[0]) {
    case kTagOpen:
      return request::Open{};
    case kTagFlush:
      return request::Flush{};
    case kTagBye:
      return request::Bye{};
    case kTagReadPage:
      if (body.size() < 3) return malformed();
      return request::ReadPage{common::load_le16(&body[1])};
    case kTagWritePage: {
      if (body.size() < 3 + kPageSize) return malformed();
      request::WritePage write{common::load_le16(&body[1]), {}};
      std::copy_n(body.begin() + 3, kPageSize, write.data.begin());
      return write;
    }
    case kTagHello: {
      if (body.size() < 3) return malformed();
      const std::size_t n = common::load_le16(&body[1]);
      if (body.size() < n + 3) return malformed();
      return request::Hello{{body.begin() + 3, body.begin() + 3 + static_cast<std::ptrdiff_t>(n)}};
    }
    default:
      return malformed();
  }
}

std::expected<HelperResponse, ProtocolError> helper_decode_response(std::span<const std::uint8_t> body) {
  if (body.empty()) return malformed();
  switch (body[0]) {
    case kTagHelloResult:
      if (body.size() < 2) return malformed();
      return response::HelloResult{body[1] != 0};
    case kTagOpenResult:
      if (body.size() < 2) return malformed();
      switch (body[1]) {
        case 0: {
          // The unit is there from a helper that names it; an older one sends the status alone.
          if (body.size() < 4) return response::OpenResult{OpenStatus::Ok, 0, {}};
          const std::size_t n = common::load_le16(&body[2]);
          if (n > kMaxUnitLen || body.size() < 4 + n) return malformed();
          const auto unit = body.subspan(4, n);
          return response::OpenResult{OpenStatus::Ok, 0, std::string(unit.begin(), unit.end())};
        }
        case 1:
        case 2:
        case 4:
          return response::OpenResult{static_cast<OpenStatus>(body[1]), 0, {}};
        case 3:
          if (body.size() < 6) return malformed();
          return response::OpenResult{OpenStatus::EnumerationFailed, load_i32(&body[2]), {}};
        default:
          return malformed();
      }
    case kTagPageData:
      if (body.size() < 2) return malformed();
      if (body[1] == 0) {
        if (body.size() < 2 + kPageSize) return malformed();
        Page page;
        std::copy_n(body.begin() + 2, kPageSize, page.begin());
        return response::PageData{page};
      }
      if (body[1] == 1) {
        auto error = decode_page_error(body);
        if (!error) return std::unexpected(error.error());
        return response::PageData{*error};
      }
      return malformed();
    case kTagStatus:
      if (body.size() < 2) return malformed();
      if (body[1] == 0) return response::Status{std::monostate{}};
      if (body[1] == 1) {
        auto error = decode_page_error(body);
        if (!error) return std::unexpected(error.error());
        return response::Status{*error};
      }
      return malformed();
    default:
      return malformed();
  }
}

std::expected<std::vector<std::uint8_t>, ProtocolError> read_frame(
    int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::uint8_t header[4];
  if (auto r = read_exact(fd, header, sizeof header, deadline); !r) return std::unexpected(r.error());
  const std::uint32_t length = common::load_le32(header);
  if (length > kMaxFrameLen) return std::unexpected(ProtocolError{ProtocolError::Kind::FrameTooLarge});
  std::vector<std::uint8_t> body(length);
  if (auto r = read_exact(fd, body.data(), body.size(), deadline); !r) return std::unexpected(r.error());
  return body;
}

std::expected<void, ProtocolError> write_frame(int fd, std::span<const std::uint8_t> body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ProtocolError{ProtocolError::Kind::FrameTooLarge});
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + body.size());
  common::append_le32(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  std::span<const std::uint8_t> rest(frame);
  while (!rest.empty()) {
    const ssize_t n = platform::send_nosignal(fd, rest.data(), rest.size());
    if (n == 0) return std::unexpected(ProtocolError{ProtocolError::Kind::WriteZero});
    if (n < 0) return std::unexpected(ProtocolError::system(errno));
    rest = rest.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace pocklet_device
