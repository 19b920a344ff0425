// The helper's device session (no --mock) against fake emulator endpoints: the
// single-handheld rule of Open, page bounds checked before the library is called, library
// failures answered without ending the session, and a repeated Open.
#include <gtest/gtest.h>

#include <memory>

#include "fake-endpoint/fake_endpoint.hpp"
#include "handheld-model/handheld_model.hpp"
#include "helper_exchange.hpp"
#include "helper_process.hpp"
#include "pocklet-device/helper_protocol.hpp"

namespace helper_test {
namespace {

namespace pd = pocklet_device;
namespace req = pocklet_device::request;
namespace resp = pocklet_device::response;

class DeviceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(endpoints_);
    write_file(folder_.path() / "token", token_);
    run_ = start_helper(folder_.path(),
                        {"--serve", sock_.string(), "--token-file", (folder_.path() / "token").string()},
                        {"VREL2_USB_DIR=" + endpoints_.string()});
    fd_ = connect_to(sock_);
    ASSERT_TRUE(fd_);
    ASSERT_TRUE(std::get<resp::HelloResult>(exchange(req::Hello{token_})).accepted);
  }
  pd::HelperResponse exchange(const pd::HelperRequest& request) {
    return helper_test::exchange(fd_.get(), request, resp::HelloResult{false});
  }
  resp::OpenResult open() { return std::get<resp::OpenResult>(exchange(req::Open{})); }
  std::variant<pd::Page, pd::PageError> read(std::uint16_t page) {
    return std::get<resp::PageData>(exchange(req::ReadPage{page})).result;
  }

  TempFolder folder_;
  fs::path endpoints_ = folder_.path() / "endpoints";
  fs::path sock_ = folder_.path() / "sock";
  Bytes token_ = token_of(32);
  HelperRun run_;
  platform::UniqueFd fd_;
};

TEST_F(DeviceSessionTest, OpenAppliesTheSingleHandheldRule) {
  EXPECT_EQ(open().status, pd::OpenStatus::NoHandheld);
  EXPECT_EQ(std::get<pd::PageError>(read(0)), pd::PageError::not_open());

  pocklet_test::HandheldModel first, second;
  auto a = std::make_unique<pocklet_test::FakeEndpoint>(endpoints_, first, pocklet_test::FakeEndpointOptions{.stem = "a"});
  {
    pocklet_test::FakeEndpoint b(endpoints_, second, {.stem = "b"});
    EXPECT_EQ(open().status, pd::OpenStatus::SeveralHandhelds);
    EXPECT_EQ(std::get<pd::PageError>(read(0)), pd::PageError::not_open());
  }
  // Both handles of the refused enumeration were released, so the endpoint takes the
  // helper's next connection.
  const auto opened = open();
  EXPECT_EQ(opened.status, pd::OpenStatus::Ok);
  EXPECT_EQ(opened.unit, "emulator:fake handheld");  // the emulator's identity of its save
  EXPECT_EQ(std::get<pd::Page>(read(7)), pocklet_test::HandheldModel::pattern_page(7));
  // A second Open releases the held handheld first; the endpoint serves one client at a
  // time, so finding it again shows that it was let go.
  EXPECT_EQ(open().status, pd::OpenStatus::Ok);
  EXPECT_EQ(std::get<pd::Page>(read(7)), pocklet_test::HandheldModel::pattern_page(7));
  a.reset();
  EXPECT_EQ(open().status, pd::OpenStatus::NoHandheld);
  EXPECT_EQ(std::get<pd::PageError>(read(7)), pd::PageError::not_open());
  EXPECT_TRUE(std::get<resp::Status>(exchange(req::Bye{})).ok());
  EXPECT_EQ(run_.exit_code(), 0);
}

TEST_F(DeviceSessionTest, PagesAreBoundsCheckedAndLibraryFailuresAreAnswers) {
  pocklet_test::HandheldModel model;
  pocklet_test::FakeEndpoint endpoint(endpoints_, model);
  ASSERT_EQ(open().status, pd::OpenStatus::Ok);
  const auto before = model.stats();
  EXPECT_EQ(std::get<pd::PageError>(read(513)), pd::PageError::bad_page());
  pd::Page data;
  data.fill(0x7E);
  EXPECT_EQ(std::get<pd::PageError>(std::get<resp::Status>(exchange(req::WritePage{512, data})).result),
            pd::PageError::bad_page());
  EXPECT_EQ(model.stats().sector_reads + model.stats().sector_writes, before.sector_reads + before.sector_writes);

  model.fail_page_reads(3);  // every attempt of one page read
  const auto failed = read(4);
  ASSERT_TRUE(std::holds_alternative<pd::PageError>(failed));
  EXPECT_EQ(std::get<pd::PageError>(failed), pd::PageError::library(-1));

  // The session goes on: a write, the finishing read of page 512, and page 512 read back.
  EXPECT_TRUE(std::get<resp::Status>(exchange(req::WritePage{4, data})).ok());
  EXPECT_EQ(model.page(4), data);
  EXPECT_TRUE(std::get<resp::Status>(exchange(req::Flush{})).ok());
  EXPECT_TRUE(std::holds_alternative<pd::Page>(read(512)));
  EXPECT_EQ(model.stats().finishing_reads, 2);
  fd_.reset();
  EXPECT_EQ(run_.exit_code(), 0);
  EXPECT_EQ(run_.stderr_text(), "");
}

}  // namespace
}  // namespace helper_test
