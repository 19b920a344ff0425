// Plain 64 KiB memories for running the 65C02 core without a machine around it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace core::cpu::testing {

struct FlatBus {
  std::array<std::uint8_t, 65536> memory{};

  std::uint8_t read(std::uint16_t address) { return memory[address]; }
  void write(std::uint16_t address, std::uint8_t value) { memory[address] = value; }

  void load(std::uint16_t at, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) memory[at++] = byte;
  }
};

// Records every access in order and counts RTI notifications.
struct TracingBus : FlatBus {
  struct Access {
    bool write;
    std::uint16_t address;
    std::uint8_t value;
    friend bool operator==(const Access&, const Access&) = default;
  };
  std::vector<Access> accesses;
  int rti_notifications = 0;

  std::uint8_t read(std::uint16_t address) {
    accesses.push_back({false, address, memory[address]});
    return memory[address];
  }
  void write(std::uint16_t address, std::uint8_t value) {
    accesses.push_back({true, address, value});
    memory[address] = value;
  }
  void on_rti() { ++rti_notifications; }
};

}  // namespace core::cpu::testing
