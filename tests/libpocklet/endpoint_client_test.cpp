// The endpoint client against a fake endpoint server over real sockets: the client sequence
// of the sync program and the firmware updater, the bytes of the bulk-only transport carried
// as requests, the Nak budget and every way a transfer fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "fake-endpoint/fake_endpoint.hpp"
#include "handheld_guards.hpp"
#include "libpocklet/internal.h"
#include "scratch/scratch.hpp"

namespace pocklet_test {
namespace {

std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> csw(std::uint32_t tag, std::uint8_t status) {
  std::vector<std::uint8_t> bytes{'U', 'S', 'B', 'S'};
  const auto t = le32(tag);
  bytes.insert(bytes.end(), t.begin(), t.end());
  bytes.insert(bytes.end(), {0, 0, 0, 0, status});
  return bytes;
}

class ClientSequence : public ::testing::TestWithParam<EndpointKind> {};

TEST_P(ClientSequence, ListsIdentifiesReadsAndWritesPagesThroughTheEndpoint) {
  ScratchDir dir;
  ScopedEnv env("VREL2_USB_DIR", dir.path().string());
  HandheldModel model;
  FakeEndpoint endpoint(dir.path(), model, {.kind = GetParam()});

  ListGuard guard;
  ASSERT_EQ(pocklet_handheld_create_all(&guard.list), 1);
  ASSERT_NE(guard.list, nullptr);
  ASSERT_EQ(guard.list[1], nullptr);
  pocklet_handheld* handle = guard.list[0];
  EXPECT_STREQ(handle->name, endpoint.handle_name().c_str());
  EXPECT_TRUE(pocklet_emu_is(handle));
  EXPECT_EQ(pocklet_handheld_is_handheld(handle), 1);
  // The unit is the endpoint's identity (the emulator's save), not its file's name.
  EXPECT_STREQ(handle->unit, "emulator:fake handheld");

  Page page{};
  EXPECT_EQ(pocklet_handheld_read_page(handle, 511, page.data(), page.size()), 4608);
  EXPECT_EQ(page, HandheldModel::pattern_page(511));

  Page written{};
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 7 + 3);
  EXPECT_EQ(pocklet_handheld_write_page(handle, 17, written.data(), written.size()), 4096);
  EXPECT_EQ(model.page(17), written);
  Page back{};
  EXPECT_EQ(pocklet_handheld_read_page(handle, 17, back.data(), back.size()), 4608);
  EXPECT_EQ(back, written);

  // One write and two reads of pages: every transfer framed by a begin and an end block.
  const HandheldStats stats = model.stats();
  EXPECT_EQ(stats.page_writes, 1);
  EXPECT_EQ(stats.page_reads, 2);
  EXPECT_EQ(stats.begins, 3);
  EXPECT_EQ(stats.ends, 3);
  EXPECT_EQ(stats.rejected, 0);
}

INSTANTIATE_TEST_SUITE_P(UnixSocketAndTcpPort, ClientSequence,
                         ::testing::Values(EndpointKind::Unix, EndpointKind::Tcp),
                         [](const auto& info) { return info.param == EndpointKind::Unix ? "Sock" : "Port"; });

// A handle opened straight on the fake, for transfers below the page protocol.
class EndpointTransfer : public ::testing::Test {
 protected:
  ScratchDir dir;
  HandheldModel model;
  FakeEndpoint endpoint{dir.path(), model};
  HandleGuard guard{pocklet_handheld_create(endpoint.handle_name().c_str())};
  pocklet_handheld* handle = guard.handle;

  void SetUp() override { ASSERT_NE(handle->emu, nullptr); }

  // Reads sector 0 (512 bytes) straight through the endpoint read.
  int read_sector_zero(std::vector<std::uint8_t>& out) {
    out.assign(512, 0);
    EXPECT_EQ(pocklet_emu_seek(handle, 0), 0);
    return pocklet_emu_read(handle, out.data(), out.size());
  }
};

TEST_F(EndpointTransfer, CarriesTheCommandBlockWrapperAsAnOutRequestAndCountsTagsPerConnection) {
  std::vector<std::uint8_t> sector;
  ASSERT_EQ(pocklet_emu_seek(handle, 0x12345 * 512 + 511), 0);
  EXPECT_EQ(handle->emu->lba, 0x12345u);
  ASSERT_EQ(read_sector_zero(sector), 512);
  ASSERT_EQ(read_sector_zero(sector), 512);

  const auto requests = endpoint.requests();
  // CBW out, 8 data packets of 64 bytes, CSW in: per read.
  ASSERT_EQ(requests.size(), 20u);
  const auto& cbw = requests[0];
  EXPECT_EQ(cbw.endpoint, 1);
  EXPECT_EQ(cbw.token, POCKLET_EMU_TOKEN_OUT);
  const std::vector<std::uint8_t> expected{'U', 'S', 'B', 'C', 1, 0, 0, 0, 0x00, 0x02, 0, 0, 0x80, 0, 10, 0x28,
                                           0,   0,   0,   0,   0, 0, 0, 1, 0,    0,    0, 0, 0,    0, 0};
  EXPECT_EQ(cbw.payload, expected);
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_EQ(requests[i].token, POCKLET_EMU_TOKEN_IN);
    EXPECT_TRUE(requests[i].payload.empty());
  }
  EXPECT_EQ(requests[10].payload[4], 2) << "second command carries tag 2";

  // A new connection starts its tags at 1 again.
  HandleGuard second_guard{nullptr};
  guard.handle = nullptr;
  pocklet_handheld_destroy(handle);
  handle = pocklet_handheld_create(endpoint.handle_name().c_str());
  second_guard.handle = handle;
  ASSERT_NE(handle->emu, nullptr);
  endpoint.clear_requests();
  ASSERT_EQ(read_sector_zero(sector), 512);
  EXPECT_EQ(endpoint.requests().at(0).payload[4], 1);
}

TEST_F(EndpointTransfer, WritesSendOutPiecesOfAtMost64Bytes) {
  std::vector<std::uint8_t> block(513, 0);
  ASSERT_EQ(pocklet_emu_seek(handle, 0), 0);
  ASSERT_EQ(pocklet_emu_write(handle, block.data(), block.size()), 513);
  const auto requests = endpoint.requests();
  // CBW, 9 pieces (8 × 64 + 1), CSW.
  ASSERT_EQ(requests.size(), 11u);
  for (std::size_t i = 1; i < 9; ++i) EXPECT_EQ(requests[i].payload.size(), 64u);
  EXPECT_EQ(requests[9].payload.size(), 1u);
  EXPECT_EQ(requests[0].payload[12], 0x00);
  EXPECT_EQ(requests[0].payload[15], 0x2A);
  EXPECT_EQ(requests[0].payload[23], 2) << "513 bytes are two blocks";
}

TEST_F(EndpointTransfer, RetriesNakUpToTheBudget) {
  std::vector<std::uint8_t> sector;
  // 1999 Naks on the CBW, then the device's own Ack: the read completes.
  endpoint.script(ScriptedReply::nak(), 1999);
  EXPECT_EQ(read_sector_zero(sector), 512);
  EXPECT_EQ(endpoint.requests().size(), 1999u + 10u);
  // Every retry repeats the same request.
  const auto requests = endpoint.requests();
  EXPECT_EQ(requests[0].payload, requests[1999].payload);

  // 2000 Naks exhaust the budget: the command fails and the 2001st attempt is never sent.
  endpoint.clear_requests();
  endpoint.script(ScriptedReply::nak(), 2000);
  EXPECT_EQ(read_sector_zero(sector), -1);
  EXPECT_EQ(endpoint.requests().size(), 2000u);
}

// An endpoint that stops answering in the middle of a page: the page read fails once, after one
// transfer time-out, not after one for each transfer of its retried attempts (about a minute),
// and nothing more is sent on the connection, where a late reply would be taken for the answer
// to the next request.
TEST_F(EndpointTransfer, AnEndpointThatStopsAnsweringMidPageFailsThePageAfterOneTimeOut) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // The page read's begin and command blocks (10 requests each) and the first packets of its
  // data stage are answered; then nothing more.
  endpoint.script(ScriptedReply::device(), 30);
  endpoint.script(ScriptedReply::silence());
  std::vector<std::uint8_t> page(4096);
  const auto start = Clock::now();
  ASSERT_EQ(pocklet_handheld_read_page(handle, 7, page.data(), page.size()), POCKLET_ERR_TIMED_OUT);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(POCKLET_EMU_TIMEOUT_S) - 500ms);
  EXPECT_LT(took, std::chrono::seconds(POCKLET_EMU_TIMEOUT_S) + 5s);
  EXPECT_EQ(endpoint.requests().size(), 31u);

  const auto again = Clock::now();
  EXPECT_EQ(pocklet_handheld_write_page(handle, 7, page.data(), page.size()), POCKLET_ERR_TIMED_OUT);
  EXPECT_LT(Clock::now() - again, 2s);
  EXPECT_EQ(endpoint.requests().size(), 31u);
}

TEST_F(EndpointTransfer, FailsOnEveryBrokenReply) {
  struct Case {
    const char* what;
    std::size_t at;  // index of the request of the read that gets the scripted reply
    ScriptedReply reply;
    int expected = -1;
  };
  std::vector<std::uint8_t> oversized{3};
  const auto n513 = le32(513);
  oversized.insert(oversized.end(), n513.begin(), n513.end());
  oversized.resize(oversized.size() + 513, 0);
  const Case cases[] = {
      {"well-formed reply, for reference", 9, ScriptedReply::data(csw(1, 0)), 512},
      {"stall on the CBW", 0, ScriptedReply::stall()},
      {"detached on the CBW", 0, ScriptedReply::detached()},
      {"data reply to the CBW", 0, ScriptedReply::data({})},
      {"stall in the data stage", 3, ScriptedReply::stall()},
      {"detached in the data stage", 3, ScriptedReply::detached()},
      {"ack in the data stage", 3, ScriptedReply::bytes({0})},
      {"data announcing 513 bytes", 1, ScriptedReply::bytes(oversized)},
      {"unknown status byte", 1, ScriptedReply::bytes({5})},
      {"stall on the CSW", 9, ScriptedReply::stall()},
      {"CSW with the wrong tag", 9, ScriptedReply::data(csw(99, 0))},
      {"CSW reporting failure", 9, ScriptedReply::data(csw(1, 1))},
      {"CSW with a bad signature", 9, ScriptedReply::data({'U', 'S', 'B', 'X', 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"CSW split into 8 and 5 bytes", 9, ScriptedReply::data(std::vector<std::uint8_t>(8, 0))},
      {"connection closed", 4, ScriptedReply::close()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir case_dir;
    HandheldModel case_model;
    FakeEndpoint case_endpoint(case_dir.path(), case_model);
    HandleGuard case_handle{pocklet_handheld_create(case_endpoint.handle_name().c_str())};
    ASSERT_NE(case_handle.handle->emu, nullptr);
    // A well-formed 512-byte read (Ack for the CBW, 8 packets of 64 bytes, the status) with
    // the reply to request `at` replaced.
    std::vector<ScriptedReply> replies{ScriptedReply::bytes({0})};
    for (int i = 0; i < 8; ++i) replies.push_back(ScriptedReply::data(std::vector<std::uint8_t>(64, 0)));
    replies.push_back(ScriptedReply::data(csw(1, 0)));
    replies[c.at] = c.reply;
    for (const auto& reply : replies) case_endpoint.script(reply);
    std::vector<std::uint8_t> sector(512);
    EXPECT_EQ(pocklet_emu_read(case_handle.handle, sector.data(), sector.size()), c.expected);
  }
}

TEST_F(EndpointTransfer, AShortFirstPacketEndsTheDataStage) {
  // The device answers a 512-byte read with one 10-byte packet and its status.
  endpoint.script(ScriptedReply::bytes({0}));
  endpoint.script(ScriptedReply::data(std::vector<std::uint8_t>(10, 0x5A)));
  endpoint.script(ScriptedReply::data(csw(1, 0)));
  std::vector<std::uint8_t> sector(512, 0);
  EXPECT_EQ(pocklet_emu_read(handle, sector.data(), sector.size()), 10);
  EXPECT_EQ(sector[9], 0x5A);
  EXPECT_EQ(sector[10], 0x00);

  // Through the sector API the same short transfer is a failure, not 512 bytes of which 502
  // were never received.
  endpoint.script(ScriptedReply::bytes({0}));
  endpoint.script(ScriptedReply::data(std::vector<std::uint8_t>(10, 0x5A)));
  endpoint.script(ScriptedReply::data(csw(2, 0)));
  std::vector<std::uint8_t> dst(512, 0xEE);
  EXPECT_EQ(pocklet_handheld_read_sector(handle, 0, dst.data(), dst.size()), -1);
  EXPECT_EQ(dst, std::vector<std::uint8_t>(512, 0xEE)) << "nothing is copied out of a short read";
}

TEST_F(EndpointTransfer, AcceptsTheStatusWrapperInOnePacket) {
  endpoint.script(ScriptedReply::bytes({0}));
  endpoint.script(ScriptedReply::data({}));
  endpoint.script(ScriptedReply::data(csw(1, 0)));
  std::vector<std::uint8_t> sector(512);
  // An empty first packet ends the data stage; the status in one 13-byte packet completes it.
  EXPECT_EQ(pocklet_emu_read(handle, sector.data(), sector.size()), 0);
}

TEST(EndpointOpen, LeavesTheHandleUnconnectedWhenTheHelloIsNotServed) {
  struct Case {
    const char* what;
    FakeEndpointOptions options;
  };
  const Case cases[] = {
      {"wrong magic", {.magic = "VREL2USX"}},
      {"protocol version 2", {.version = 2}},
      {"cable unplugged", {.cable_plugged = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    HandheldModel model;
    FakeEndpoint endpoint(dir.path(), model, c.options);
    HandleGuard guard{pocklet_handheld_create(endpoint.handle_name().c_str())};
    EXPECT_EQ(guard.handle->emu, nullptr);
    EXPECT_EQ(pocklet_handheld_is_handheld(guard.handle), 0);
    std::vector<std::uint8_t> sector(512);
    EXPECT_EQ(pocklet_emu_seek(guard.handle, 0), -1);
    EXPECT_EQ(pocklet_emu_read(guard.handle, sector.data(), sector.size()), -1);
    EXPECT_EQ(pocklet_emu_write(guard.handle, sector.data(), sector.size()), -1);
  }
}

// Only an open handle names its unit; closing forgets it, reopening reads it again.
TEST(EndpointOpen, TheUnitIsTheIdentityOfTheGreetingWhileTheHandleIsOpen) {
  ScratchDir dir;
  HandheldModel model;
  FakeEndpoint endpoint(dir.path(), model, {.identity = "/saves/brae-1700000000-1"});
  pocklet_handheld* handle = pocklet_handheld_create(endpoint.handle_name().c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(handle->unit, "emulator:/saves/brae-1700000000-1");
  pocklet_backend_close(handle);
  EXPECT_EQ(handle->unit, nullptr);
  pocklet_backend_open(handle);
  EXPECT_STREQ(handle->unit, "emulator:/saves/brae-1700000000-1");
  pocklet_handheld_destroy(handle);

  endpoint.set_cable_plugged(false);
  handle = pocklet_handheld_create(endpoint.handle_name().c_str());
  EXPECT_EQ(handle->unit, nullptr);
  pocklet_handheld_destroy(handle);
}

TEST(EndpointOpen, ASecondClientIsNotServedWhileTheFirstHoldsTheCable) {
  ScratchDir dir;
  HandheldModel model;
  FakeEndpoint endpoint(dir.path(), model);
  HandleGuard first{pocklet_handheld_create(endpoint.handle_name().c_str())};
  ASSERT_NE(first.handle->emu, nullptr);
  HandleGuard second{pocklet_handheld_create(endpoint.handle_name().c_str())};
  EXPECT_EQ(second.handle->emu, nullptr);
  EXPECT_EQ(pocklet_handheld_is_handheld(first.handle), 1);
}

TEST(EndpointOpen, UnpluggingTheCableEndsTheConnectionAtTheNextRequest) {
  ScratchDir dir;
  HandheldModel model;
  FakeEndpoint endpoint(dir.path(), model);
  HandleGuard guard{pocklet_handheld_create(endpoint.handle_name().c_str())};
  ASSERT_EQ(pocklet_handheld_is_handheld(guard.handle), 1);
  endpoint.set_cable_plugged(false);
  EXPECT_EQ(pocklet_handheld_is_handheld(guard.handle), 0);
  // Plugged in again, a new handle is served; the old connection stays dead.
  endpoint.set_cable_plugged(true);
  HandleGuard again{pocklet_handheld_create(endpoint.handle_name().c_str())};
  EXPECT_EQ(pocklet_handheld_is_handheld(again.handle), 1);
  EXPECT_EQ(pocklet_handheld_is_handheld(guard.handle), 0);
}

TEST(EndpointOpen, ATransferAfterTheServerClosedFailsWithoutEndingTheProcess) {
  ScratchDir dir;
  HandheldModel model;
  auto endpoint = std::make_unique<FakeEndpoint>(dir.path(), model);
  HandleGuard guard{pocklet_handheld_create(endpoint->handle_name().c_str())};
  ASSERT_NE(guard.handle->emu, nullptr);
  endpoint.reset();
  // The send to the closed connection must fail with an error, not raise SIGPIPE (this test
  // program leaves SIGPIPE at its default action, which would end it).
  std::vector<std::uint8_t> sector(512);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pocklet_emu_write(guard.handle, sector.data(), sector.size()), -1);
}

}  // namespace
}  // namespace pocklet_test
