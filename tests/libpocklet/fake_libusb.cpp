#include "fake_libusb.hpp"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

struct libusb_device {
  std::size_t index;
};

struct libusb_device_handle {
  std::size_t index;
};

namespace fake_libusb {
namespace {

struct Device {
  DeviceSpec spec;
  libusb_device node{};
  std::unique_ptr<pocklet_test::BulkOnlyTarget> target;
  Stage stage = Stage::Cbw;
  bool reading = false;
  std::uint32_t tag = 0;
};

struct QueuedFault {
  Stage stage;
  Fault fault;
};

struct State {
  std::deque<Device> devices;
  std::deque<QueuedFault> faults;
  std::vector<Call> calls;
  std::vector<std::vector<std::uint8_t>> cbws;
  bool init_fails = false;
  bool list_fails = false;
  int reset_result = 0;
  int init_calls = 0;
  // Storage behind the pointers handed to the transport, released when it hands them back.
  std::vector<std::unique_ptr<std::vector<libusb_device*>>> lists;
  std::vector<std::unique_ptr<libusb_device_handle>> handles;
};

State& state() {
  static State s;
  return s;
}

std::mutex& lock_state() {
  static std::mutex m;
  return m;
}

// Takes the first queued fault for `stage`, if any.
bool take_fault(Stage stage, Fault& fault) {
  auto& faults = state().faults;
  const auto it = std::find_if(faults.begin(), faults.end(), [&](const QueuedFault& f) { return f.stage == stage; });
  if (it == faults.end()) return false;
  fault = it->fault;
  faults.erase(it);
  return true;
}

int transfer_error(Fault fault) {
  switch (fault) {
    case Fault::Stall:
      return LIBUSB_ERROR_PIPE;
    case Fault::Timeout:
      return LIBUSB_ERROR_TIMEOUT;
    case Fault::NoDevice:
      return LIBUSB_ERROR_NO_DEVICE;
    default:
      return 0;
  }
}

void record(std::string what, std::uint32_t value = 0) { state().calls.push_back({std::move(what), value}); }

}  // namespace

void reset() {
  std::lock_guard lock(lock_state());
  state() = State{};
}

void add_device(const DeviceSpec& spec) {
  std::lock_guard lock(lock_state());
  auto& device = state().devices.emplace_back();
  device.spec = spec;
  device.node.index = state().devices.size() - 1;
  if (spec.model != nullptr) device.target = std::make_unique<pocklet_test::BulkOnlyTarget>(*spec.model);
}

void set_init_fails(bool fails) {
  std::lock_guard lock(lock_state());
  state().init_fails = fails;
}

void set_device_list_fails(bool fails) {
  std::lock_guard lock(lock_state());
  state().list_fails = fails;
}

void inject(Stage stage, Fault fault, int count) {
  std::lock_guard lock(lock_state());
  for (int i = 0; i < count; ++i) state().faults.push_back({stage, fault});
}

void set_reset_result(int code) {
  std::lock_guard lock(lock_state());
  state().reset_result = code;
}

std::vector<Call> calls() {
  std::lock_guard lock(lock_state());
  return state().calls;
}

std::vector<std::vector<std::uint8_t>> cbw_bytes() {
  std::lock_guard lock(lock_state());
  return state().cbws;
}

std::vector<std::uint32_t> cbw_tags() {
  std::lock_guard lock(lock_state());
  std::vector<std::uint32_t> tags;
  for (const auto& call : state().calls) {
    if (call.what == "cbw") tags.push_back(call.value);
  }
  return tags;
}

int init_calls() {
  std::lock_guard lock(lock_state());
  return state().init_calls;
}

int open_handles() {
  std::lock_guard lock(lock_state());
  return static_cast<int>(state().handles.size());
}

}  // namespace fake_libusb

using fake_libusb::Fault;
using fake_libusb::Stage;
using fake_libusb::lock_state;
using fake_libusb::state;

namespace {

fake_libusb::Device& device_of(libusb_device_handle* handle) { return state().devices.at(handle->index); }

// Bulk OUT: a CBW or write data.
int bulk_out(fake_libusb::Device& device, unsigned char* data, int length, int* actual) {
  Fault fault{};
  if (device.stage == Stage::Cbw) {
    const std::uint32_t tag = length >= 8 ? static_cast<std::uint32_t>(data[4] | (data[5] << 8) | (data[6] << 16) |
                                                                       (std::uint32_t{data[7]} << 24))
                                          : 0;
    fake_libusb::record("cbw", tag);
    state().cbws.emplace_back(data, data + length);
    if (fake_libusb::take_fault(Stage::Cbw, fault)) return fake_libusb::transfer_error(fault);
    if (!device.target->out({data, static_cast<std::size_t>(length)})) return LIBUSB_ERROR_PIPE;
    *actual = length;
    device.tag = tag;
    device.reading = (data[12] & 0x80) != 0;
    const std::uint32_t data_length = data[8] | (data[9] << 8) | (data[10] << 16) | (std::uint32_t{data[11]} << 24);
    device.stage = data_length == 0 ? Stage::Csw : (device.reading ? Stage::DataIn : Stage::DataOut);
    return 0;
  }
  if (device.stage != Stage::DataOut) return LIBUSB_ERROR_PIPE;
  fake_libusb::record("data-out", static_cast<std::uint32_t>(length));
  if (fake_libusb::take_fault(Stage::DataOut, fault)) return fake_libusb::transfer_error(fault);
  if (!device.target->out({data, static_cast<std::size_t>(length)})) return LIBUSB_ERROR_PIPE;
  *actual = length;
  device.stage = Stage::Csw;
  return 0;
}

// Bulk IN: read data or the CSW.
int bulk_in(fake_libusb::Device& device, unsigned char* data, int length, int* actual) {
  Fault fault{};
  if (device.stage == Stage::DataIn) {
    fake_libusb::record("data-in", static_cast<std::uint32_t>(length));
    if (fake_libusb::take_fault(Stage::DataIn, fault)) return fake_libusb::transfer_error(fault);
    const auto packet = device.target->in(static_cast<std::size_t>(length));
    if (!packet) return LIBUSB_ERROR_TIMEOUT;
    std::copy(packet->begin(), packet->end(), data);
    *actual = static_cast<int>(packet->size());
    device.stage = Stage::Csw;
    return 0;
  }
  if (device.stage != Stage::Csw) return LIBUSB_ERROR_TIMEOUT;
  fake_libusb::record("csw");
  const bool faulted = fake_libusb::take_fault(Stage::Csw, fault);
  if (faulted && fake_libusb::transfer_error(fault) != 0) return fake_libusb::transfer_error(fault);
  const auto csw = device.target->in(13);
  if (!csw || csw->size() != 13) return LIBUSB_ERROR_TIMEOUT;
  std::vector<std::uint8_t> bytes = *csw;
  if (faulted) {
    switch (fault) {
      case Fault::ShortCsw:
        bytes.resize(12);
        break;
      case Fault::BadSignature:
        bytes[3] = 'X';
        break;
      case Fault::WrongTag:
        bytes[4] = static_cast<std::uint8_t>(bytes[4] + 1);
        break;
      case Fault::PhaseError:
        bytes[12] = 2;
        break;
      case Fault::CommandFailed:
        bytes[12] = 1;
        break;
      default:
        break;
    }
  }
  const int n = std::min<int>(length, static_cast<int>(bytes.size()));
  std::copy_n(bytes.begin(), n, data);
  *actual = n;
  device.stage = Stage::Cbw;
  return 0;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** /*ctx*/) {
  std::lock_guard lock(lock_state());
  ++state().init_calls;
  return state().init_fails ? LIBUSB_ERROR_OTHER : 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* /*ctx*/) {}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* /*ctx*/, libusb_device*** list) {
  std::lock_guard lock(lock_state());
  if (state().list_fails) return LIBUSB_ERROR_NO_MEM;
  auto& devices = state().devices;
  auto array = std::make_unique<std::vector<libusb_device*>>();
  for (auto& device : devices) array->push_back(&device.node);
  array->push_back(nullptr);
  *list = array->data();
  state().lists.push_back(std::move(array));
  return static_cast<ssize_t>(devices.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int /*unref_devices*/) {
  std::lock_guard lock(lock_state());
  std::erase_if(state().lists, [&](const auto& stored) { return stored->data() == list; });
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  std::lock_guard lock(lock_state());
  std::memset(desc, 0, sizeof *desc);
  desc->idVendor = state().devices.at(dev->index).spec.vendor;
  desc->idProduct = state().devices.at(dev->index).spec.product;
  desc->iSerialNumber = state().devices.at(dev->index).spec.serial.empty() ? 0 : 3;
  return 0;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle, uint8_t desc_index,
                                                   unsigned char* data, int length) {
  std::lock_guard lock(lock_state());
  const std::string& serial = device_of(dev_handle).spec.serial;
  if (desc_index != 3 || serial.empty()) return LIBUSB_ERROR_PIPE;
  const int n = std::min(length, static_cast<int>(serial.size()));
  std::memcpy(data, serial.data(), static_cast<std::size_t>(n));
  return n;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
  std::lock_guard lock(lock_state());
  return state().devices.at(dev->index).spec.bus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
  std::lock_guard lock(lock_state());
  return state().devices.at(dev->index).spec.address;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
  std::lock_guard lock(lock_state());
  fake_libusb::record("open", static_cast<std::uint32_t>(dev->index));
  if (state().devices.at(dev->index).spec.model == nullptr) return LIBUSB_ERROR_ACCESS;
  auto handle = std::make_unique<libusb_device_handle>(libusb_device_handle{dev->index});
  *dev_handle = handle.get();
  state().handles.push_back(std::move(handle));
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
  std::lock_guard lock(lock_state());
  fake_libusb::record("close", static_cast<std::uint32_t>(dev_handle->index));
  std::erase_if(state().handles, [&](const auto& stored) { return stored.get() == dev_handle; });
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* dev_handle, int /*interface_number*/) {
  std::lock_guard lock(lock_state());
  return device_of(dev_handle).spec.kernel_driver_active ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* /*dev_handle*/, int interface_number) {
  std::lock_guard lock(lock_state());
  fake_libusb::record("detach", static_cast<std::uint32_t>(interface_number));
  return 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* /*dev_handle*/, int interface_number) {
  std::lock_guard lock(lock_state());
  fake_libusb::record("attach", static_cast<std::uint32_t>(interface_number));
  return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
  std::lock_guard lock(lock_state());
  fake_libusb::record("claim", static_cast<std::uint32_t>(interface_number));
  return device_of(dev_handle).spec.claim_fails ? LIBUSB_ERROR_BUSY : 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* /*dev_handle*/, int interface_number) {
  std::lock_guard lock(lock_state());
  fake_libusb::record("release", static_cast<std::uint32_t>(interface_number));
  return 0;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* actual_length, unsigned int /*timeout*/) {
  std::lock_guard lock(lock_state());
  *actual_length = 0;
  auto& device = device_of(dev_handle);
  if (endpoint == 0x02) return bulk_out(device, data, length, actual_length);
  if (endpoint == 0x81) return bulk_in(device, data, length, actual_length);
  return LIBUSB_ERROR_INVALID_PARAM;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char* /*data*/, uint16_t wLength,
                                        unsigned int /*timeout*/) {
  std::lock_guard lock(lock_state());
  fake_libusb::record("reset", request_type);
  // Only the Bulk-Only Mass Storage Reset is served.
  if (request_type != 0x21 || bRequest != 0xFF || wValue != 0 || wIndex != 0 || wLength != 0) {
    return LIBUSB_ERROR_PIPE;
  }
  if (state().reset_result != 0) return state().reset_result;
  auto& device = device_of(dev_handle);
  device.target->reset();
  device.stage = Stage::Cbw;
  return 0;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* /*dev_handle*/, unsigned char endpoint) {
  std::lock_guard lock(lock_state());
  fake_libusb::record("clear-halt", endpoint);
  return 0;
}

}  // extern "C"
