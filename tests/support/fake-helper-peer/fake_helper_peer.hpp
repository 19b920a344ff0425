#pragma once
// The device helper's side of open helper connections: a thread per connection answers the
// real helper frames (Open, ReadPage, WritePage, Flush, Bye) from an in-memory flash image
// and records what reached the "device". Refusals and failures can be scripted, and so can a
// helper that stops answering (stopped or stuck).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/helper_connection.hpp"
#include "pocklet-device/helper_protocol.hpp"

namespace pocklet_test {

using FlashImage = std::map<std::uint16_t, pocklet_device::Page>;  // pages not present read as zeros

class FakeHelperPeer {
 public:
  struct Options {
    pocklet_device::OpenStatus open_status = pocklet_device::OpenStatus::Ok;
    int fail_write_number = 0;  // 1-based WritePage (over all connections) refused with LibraryCode -1; 0: none
    bool fail_flush = false;    // every Flush answered with LibraryCode -1
    std::string unit = "fake helper handheld";  // named in every Open answered Ok
  };

  explicit FakeHelperPeer(FlashImage image);
  FakeHelperPeer(FlashImage image, Options options);
  // Ends every connection's thread: the server ends are shut down, so a client still open
  // sees the helper gone.
  ~FakeHelperPeer();
  FakeHelperPeer(const FakeHelperPeer&) = delete;
  FakeHelperPeer& operator=(const FakeHelperPeer&) = delete;

  // A connection served by this peer; each call makes a new one, like a new helper.
  pocklet_device::HelperConnection connect();
  // The backend a program holds after opening the handheld through the helper, on a new
  // connection (no Open is sent).
  pocklet_device::DeviceBackend backend() { return pocklet_device::DeviceBackend(connect()); }

  // The next `n` reads (writes) are answered with `error` instead of being served.
  void fail_reads(int n, pocklet_device::PageError error);
  void fail_writes(int n, pocklet_device::PageError error);
  void set_open_status(pocklet_device::OpenStatus status);
  // After `answered` more answers, requests are still read but never answered, as by a
  // helper that was stopped.
  void stop_answering(int answered = 0);
  // Requests read and left unanswered so far.
  int unanswered() const;

  std::vector<std::uint16_t> reads() const;          // every ReadPage, served or refused
  std::vector<std::uint16_t> writes() const;         // every WritePage, stored or refused
  std::vector<std::uint16_t> pages_written() const;  // the WritePages that were stored
  pocklet_device::Page page(std::uint16_t number) const;
  int connections() const;
  int opens() const;
  int flushes() const;

 private:
  void serve(int fd);
  pocklet_device::HelperResponse answer(const pocklet_device::HelperRequest& request);

  mutable std::mutex mutex_;
  FlashImage image_;
  Options options_;
  std::vector<std::uint16_t> reads_, writes_, stored_;
  int failing_reads_ = 0, failing_writes_ = 0;
  pocklet_device::PageError read_error_ = pocklet_device::PageError::not_open();
  pocklet_device::PageError write_error_ = pocklet_device::PageError::not_open();
  int connections_ = 0, opens_ = 0, flushes_ = 0;
  int answers_left_ = -1;  // -1: every request is answered
  int unanswered_ = 0;
  // The server ends stay open until the peer is dropped, so no thread's descriptor number is
  // reused while the destructor shuts the ends down.
  std::vector<platform::UniqueFd> server_ends_;
  std::vector<std::thread> threads_;
};

}  // namespace pocklet_test
