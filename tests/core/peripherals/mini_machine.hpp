#pragma once
// A small machine for driving the peripherals from real 65C02 code: a flat 64 KiB memory
// with a separate interrupt bank at 0x4000-0x7FFF, the CPU, the interrupt controller, the
// timers and the sound generator, stepped in the machine's order (timers, then interrupts).

#include "core/cpu/wdc65c02.hpp"
#include "core/interrupts.hpp"
#include "core/sound.hpp"
#include "core/timers.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace core::test {

struct MiniMachine {
  struct Bus {
    MiniMachine& m;
    std::uint8_t read(std::uint16_t a) {
      if (a >= 0x4000 && a < 0x8000 && m.ic.in_service()) return m.interrupt_bank[a - 0x4000];
      return m.memory[a];
    }
    void write(std::uint16_t a, std::uint8_t v) { m.memory[a] = v; }
    void on_rti() { m.ic.end_service(); }
  };

  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(0x10000, 0xEA);  // NOP everywhere
  std::vector<std::uint8_t> interrupt_bank = std::vector<std::uint8_t>(0x4000, 0xEA);
  cpu::Wdc65c02 cpu{};
  InterruptController ic;
  Timers timers;
  Psg psg;
  std::vector<int> entered;  // sources entered, in order

  MiniMachine() { cpu.SP = 0xFF; }

  void load(std::uint16_t at, std::initializer_list<std::uint8_t> code) {
    for (std::uint8_t b : code) memory[at++] = b;
  }
  // Sets the vector of `source` in both the normal and the interrupt bank.
  void set_vector(int source, std::uint16_t normal, std::uint16_t in_bank) {
    const std::uint16_t v = vector_of(source);
    memory[v] = static_cast<std::uint8_t>(normal);
    memory[v + 1] = static_cast<std::uint8_t>(normal >> 8);
    interrupt_bank[v - 0x4000] = static_cast<std::uint8_t>(in_bank);
    interrupt_bank[v + 1 - 0x4000] = static_cast<std::uint8_t>(in_bank >> 8);
  }

  // One machine step: instruction, timers, interrupt entry.
  void step() {
    const bool was_in_service = ic.in_service();
    Bus bus{*this};
    cpu::step(cpu, bus);
    run_timers(timers, ic, psg, cpu.cycles);
    if (const std::optional<int> s = serve_interrupts(ic, was_in_service, cpu, bus)) entered.push_back(*s);
  }
  void steps(int n) {
    for (int i = 0; i < n; ++i) step();
  }
};

}  // namespace core::test
