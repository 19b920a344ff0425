#pragma once
// One request and its response on a raw connection to the helper, as a test peer speaks them.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pocklet-device/helper_protocol.hpp"

namespace helper_test {

// Writes `request` as one frame on `fd` and decodes the one frame that answers it. A failed
// write, read or decoding is a test failure and gives `fallback`.
inline pocklet_device::HelperResponse exchange(int fd, const pocklet_device::HelperRequest& request,
                                               pocklet_device::HelperResponse fallback) {
  EXPECT_TRUE(pocklet_device::write_frame(fd, pocklet_device::helper_encode_request(request)));
  auto body = pocklet_device::read_frame(fd);
  EXPECT_TRUE(body);
  auto response = pocklet_device::helper_decode_response(body.value_or(std::vector<std::uint8_t>{}));
  EXPECT_TRUE(response);
  return response ? std::move(*response) : std::move(fallback);
}

}  // namespace helper_test
