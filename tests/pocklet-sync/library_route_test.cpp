// The in-process route through the real library: the handheld is a fake emulator endpoint
// (real socket, real bulk-only bytes) in front of the handheld model, found the way the
// library finds emulators. Each page costs real time here (the library pauses after every
// write to the device), so the character is kept small.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "character_fixture.hpp"
#include "common/log.hpp"
#include "fake-endpoint/fake_endpoint.hpp"
#include "fake-sync-server/fake_game_client.hpp"
#include "fake-sync-server/fake_sync_server.hpp"
#include "handheld-model/handheld_model.hpp"
#include "scratch/scratch.hpp"
#include "session_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sync_test;
using namespace fake_sync_server;
using Strings = std::vector<std::string>;
using pocklet_test::read_text;

// The character the handheld model holds, read as a run reads it but without the endpoint.
pocklet_flash::CharacterRecord character_of(const pocklet_test::HandheldModel& model) {
  pocklet_device::MockPages mock;
  for (std::uint16_t page = 0; page < 512; ++page) mock.pages[page] = model.page(page);
  pocklet_flash::FlashCache cache(pocklet_device::DeviceBackend(std::move(mock)));
  return pocklet_flash::character_read_from_cache(cache).value();
}

class LibraryRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    fs::create_directories(root_ / "usb");
    ::setenv("VREL2_USB_DIR", (root_ / "usb").c_str(), 1);
    ::setenv("POCKLET_DEVICE_HELPER", "off", 1);  // the route comes from the environment here
    ::setenv("POCKLET_TESSARINE_HOME", (root_ / "home").c_str(), 1);  // the state folder
    for (const auto& [number, page] : character_pages()) model_.set_page(number, page);
    write_fake_game_client(root_ / "browser", GameBehaviour::ExitAtOnce);
  }
  void TearDown() override {
    ::unsetenv("VREL2_USB_DIR");
    ::unsetenv("POCKLET_DEVICE_HELPER");
    ::unsetenv("POCKLET_TESSARINE_HOME");
    common::log::testing::reset();
  }

  pocklet_sync::SyncSettings settings(std::uint16_t port) {
    pocklet_sync::SyncSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.exe_dir = root_;
    return s;  // default helper preference: the environment chooses in-process
  }

  // Records of level INFO and above of the session also go to log_file().
  void capture_log() {
    env_.set(common::log::kFilterVariable, std::nullopt);
    ASSERT_TRUE(common::log::install({"warn,pocklet_sync=info", log_file(), "test"}));
  }
  fs::path log_file() const { return root_ / "test.log"; }
  fs::path state_folder() const { return root_ / "home" / "state" / "sync"; }
  // The state folder's kept downloads (`refused`: those set aside), by name.
  Strings state_files(bool refused) const {
    Strings found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state_folder(), ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("unsaved-download") || !name.ends_with(".bin")) continue;
      if ((name.find(".refused") != std::string::npos) == refused) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // The one kept download, or a path that does not exist.
  fs::path kept_file() const {
    const Strings kept = state_files(false);
    return state_folder() / (kept.size() == 1 ? kept.front() : "no single kept download");
  }

  // A run that writes its download back until `pages` pages are on the handheld, when the
  // emulator is killed: its endpoint goes away in the middle of the write series.
  void kill_emulator_during_write_back(FakeSyncServer& server, std::size_t pages,
                                       pocklet_test::HandheldModel* model = nullptr,
                                       pocklet_test::FakeEndpointOptions options = {}) {
    if (model == nullptr) model = &model_;
    auto endpoint = std::make_unique<pocklet_test::FakeEndpoint>(root_ / "usb", *model, options);
    Harness run(settings(server.port()), pocklet_sync::session::HandheldAccess::system("sync"));
    run.command(SyncCommand::Start{});
    ASSERT_TRUE(run.run_until([&] { return model->pages_written().size() == pages; }));
    endpoint.reset();
    ASSERT_TRUE(run.run_to_end());
    EXPECT_EQ(names(run.events).back(), "SaveFailed");
  }

  pocklet_test::ScopedEnv env_;
  pocklet_test::ScratchDir temp_{"sync-library"};
  fs::path root_;
  pocklet_test::HandheldModel model_;
};

TEST_F(LibraryRoute, WholeRunWritesTheChangedPagesAndEndsTheSeries) {
  pocklet_test::FakeEndpoint endpoint(root_ / "usb", model_);
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  FakeSyncServer server(full_script(uploaded, downloaded));
  Harness run(settings(server.port()), pocklet_sync::session::HandheldAccess::system("sync"));
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  EXPECT_EQ(names(run.events), walkthrough_trace());
  EXPECT_EQ(server.failures(), Strings{});
  EXPECT_EQ(model_.pages_written(), (std::vector<std::uint32_t>{10, 20, 30, 511}));
  EXPECT_EQ(model_.stats().finishing_reads, 1);
  EXPECT_EQ(model_.page(20)[0x201], 9);
  EXPECT_EQ(model_.page(511)[1], 6);
}

TEST_F(LibraryRoute, AFailedFinishingReadIsAFailedSave) {
  pocklet_test::FakeEndpoint endpoint(root_ / "usb", model_);
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  FakeSyncServer server(full_script(uploaded, downloaded));
  Harness run(settings(server.port()), pocklet_sync::session::HandheldAccess::system("sync"));
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_until([&] { return run.session.save_step.kind == pocklet_sync::session::SaveStep::Kind::Finish; }));
  model_.fail_page_reads(10);  // the read of page 512, retries included
  ASSERT_TRUE(run.run_to_end());
  const Strings all = names(run.events);
  EXPECT_EQ(Strings(all.end() - 2, all.end()), (Strings{"HandheldProgress(100)", "SaveFailed"}));
  EXPECT_EQ(std::count(all.begin(), all.end(), "SaveComplete"), 0);
  EXPECT_TRUE(fs::exists(kept_file()));
}

// The emulator killed in the middle of the write-back: the download is kept in the state
// folder, and the next Play writes it to the handheld (over the half-written character) before
// that run uploads the character the handheld then holds.
TEST_F(LibraryRoute, ADownloadCutOffByAKilledEmulatorReachesTheHandheldAtTheNextPlay) {
  capture_log();
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  const auto second_download = downloaded_record(downloaded);
  FakeSyncServer server({full_script(uploaded, downloaded), full_script(downloaded, second_download)});
  kill_emulator_during_write_back(server, 1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(model_.pages_written(), std::vector<std::uint32_t>{10});
  const fs::path kept_path = kept_file();
  ASSERT_TRUE(fs::exists(kept_path));
  EXPECT_NE(read_text(log_file()).find("the downloaded character was not written to the handheld; it is kept in " +
                                  kept_path.string()),
            std::string::npos)
      << read_text(log_file());

  // The emulator is started again on the handheld as it was left.
  pocklet_test::FakeEndpoint endpoint(root_ / "usb", model_);
  Harness run(settings(server.port()), pocklet_sync::session::HandheldAccess::system("sync"));
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  const Strings all = names(run.events);
  const auto read_done = std::find(all.begin(), all.end(), "HandheldReadDone");
  ASSERT_TRUE(read_done != all.end() && read_done - all.begin() >= 8) << testing::PrintToString(all);
  EXPECT_EQ(Strings(read_done - 8, read_done),
            (Strings{"ReadingHandheld", "HandheldProgress(0)", "SavingHandheld", "HandheldProgress(0)",
                     "HandheldProgress(33)", "HandheldProgress(66)", "HandheldProgress(100)",
                     "HandheldProgress(100)"}));
  EXPECT_EQ(all.back(), "SaveComplete");
  EXPECT_EQ(server.failures(), Strings{});  // the second run uploaded the downloaded character
  EXPECT_FALSE(fs::exists(kept_path));
  EXPECT_NE(read_text(log_file()).find("the download kept in " + kept_path.string() + " is written to the handheld"),
            std::string::npos)
      << read_text(log_file());
  // Page 10 was on the handheld already; the second run's own write-back changes the header.
  EXPECT_EQ(model_.pages_written(), (std::vector<std::uint32_t>{10, 20, 30, 511, 511}));
  EXPECT_TRUE(character_of(model_) == second_download);
}

// A download that brings new items (collected in the game) on two pages, cut off after the
// first: the handheld then lists one new item and not the other, so its item table matches
// neither character entry by entry. It is still the upload with part of the download
// written, and the next Play finishes it.
TEST_F(LibraryRoute, AHalfWrittenDownloadWithNewItemsIsFinishedAtTheNextPlay) {
  const auto uploaded = uploaded_record();
  pocklet_test::HandheldModel after;
  for (auto [number, page] : character_pages()) {
    if (number == 10 || number == 30) page[0x200 + 2] = 4;  // a second item of the collection
    after.set_page(number, page);
  }
  auto downloaded = character_of(after);
  ASSERT_EQ(downloaded[1696], uploaded[1696] + 2);
  FakeSyncServer server({full_script(uploaded, downloaded), full_script(downloaded, downloaded)});
  kill_emulator_during_write_back(server, 1);
  if (HasFatalFailure()) return;
  ASSERT_EQ(model_.pages_written(), std::vector<std::uint32_t>{10});

  pocklet_test::FakeEndpoint endpoint(root_ / "usb", model_);
  Harness run(settings(server.port()), pocklet_sync::session::HandheldAccess::system("sync"));
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  const Strings all = names(run.events);
  EXPECT_EQ(all.back(), "SaveComplete");
  EXPECT_EQ(std::count(all.begin(), all.end(), "SavingHandheld"), 2) << testing::PrintToString(all);
  EXPECT_EQ(server.failures(), Strings{});  // the whole download was uploaded, not the mix
  EXPECT_TRUE(character_of(model_) == downloaded);
  EXPECT_EQ(state_files(false), Strings{});
}

// A handheld whose character changed after the upload (played on while the download was
// kept) is never written over: the next Play uploads what it holds. The kept download is
// set aside once, with its bytes, and the window told; later Plays do not meet it again.
TEST_F(LibraryRoute, AKeptDownloadIsNeverWrittenOverACharacterThatChangedSinceTheUpload) {
  capture_log();
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  FakeSyncServer first(full_script(uploaded, downloaded));
  kill_emulator_during_write_back(first, 2);
  if (HasFatalFailure()) return;
  const fs::path kept_path = kept_file();
  ASSERT_TRUE(fs::exists(kept_path));
  const std::string kept = read_text(kept_path);

  // Played on the handheld: a state byte of the character is new.
  auto header = model_.page(511);
  header[pocklet_flash::kStateOffset + 300] ^= 0x11;
  model_.set_page(511, header);
  const auto played = character_of(model_);

  pocklet_test::FakeEndpoint endpoint(root_ / "usb", model_);
  Script upload_only;
  upload_only.expect(client_hello(), "HELLO").send(hello_reply());
  upload_only.expect(client_login("alice", "s3cret"), "LOGIN").send(login_reply(0));
  upload_only.expect(client_upload(played), "UPLOAD").send(upload_reply(1));  // refused: the run ends here
  FakeSyncServer second({upload_only, upload_only});
  const auto play = [&] {
    Harness run(settings(second.port()), pocklet_sync::session::HandheldAccess::system("sync"));
    run.command(SyncCommand::Start{});
    EXPECT_TRUE(run.run_to_end());
    return names(run.events);
  };
  const Strings all = play();
  EXPECT_EQ(all.back(), "UploadFailed");
  EXPECT_EQ(std::count(all.begin(), all.end(), "SavingHandheld"), 0) << testing::PrintToString(all);
  EXPECT_EQ(model_.pages_written(), (std::vector<std::uint32_t>{10, 20}));  // nothing since the kill
  const Strings aside = state_files(true);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(state_folder() / aside.front()), kept);
  EXPECT_FALSE(fs::exists(kept_path));
  const std::string told = "KeptDownloadSetAside(the character on the handheld has changed since it was uploaded; " +
                           (state_folder() / aside.front()).string() + ")";
  EXPECT_EQ(std::count(all.begin(), all.end(), told), 1) << testing::PrintToString(all);
  EXPECT_NE(read_text(log_file()).find("the download kept in " + kept_path.string() + " is not written"),
            std::string::npos)
      << read_text(log_file());

  // The next Play: nothing to say about it any more.
  const std::size_t log_size = read_text(log_file()).size();
  const Strings again = play();
  EXPECT_EQ(again.back(), "UploadFailed");
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const std::string& e) { return e.starts_with("Kept"); }), 0)
      << testing::PrintToString(again);
  EXPECT_EQ(read_text(log_file()).substr(log_size).find("kept"), std::string::npos)
      << read_text(log_file()).substr(log_size);
  EXPECT_EQ(state_files(true), aside);
  EXPECT_EQ(second.failures(), Strings{});
}

// Two new saves of one character hold the same bytes; only the emulator's identity of the
// save tells them apart. A download kept for the one is never written to the other, and
// waits for its own save.
TEST_F(LibraryRoute, ADownloadKeptForOneSaveIsNotWrittenToAnotherWithTheSameBytes) {
  capture_log();
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  const auto other_download = downloaded_record(downloaded);
  pocklet_test::HandheldModel other;
  for (const auto& [number, page] : character_pages()) other.set_page(number, page);
  const pocklet_test::FakeEndpointOptions first_save{.identity = "/saves/brae-1700000000"};
  const pocklet_test::FakeEndpointOptions second_save{.identity = "/saves/brae-1700000000-1"};

  FakeSyncServer server({full_script(uploaded, downloaded), full_script(uploaded, other_download),
                         full_script(downloaded, downloaded)});
  kill_emulator_during_write_back(server, 1, &model_, first_save);
  if (HasFatalFailure()) return;
  ASSERT_EQ(state_files(false).size(), 1u);

  {
    SCOPED_TRACE("the other save uploads its own character and gets its own result");
    pocklet_test::FakeEndpoint endpoint(root_ / "usb", other, second_save);
    Harness run(settings(server.port()), pocklet_sync::session::HandheldAccess::system("sync"));
    run.command(SyncCommand::Start{});
    ASSERT_TRUE(run.run_to_end());
    const Strings all = names(run.events);
    EXPECT_EQ(all.back(), "SaveComplete");
    EXPECT_EQ(std::count(all.begin(), all.end(), "SavingHandheld"), 1) << testing::PrintToString(all);
    EXPECT_TRUE(character_of(other) == other_download);
    EXPECT_EQ(state_files(false).size(), 1u);  // the first save's download still waits
  }
  {
    SCOPED_TRACE("the first save gets the download it was given");
    pocklet_test::FakeEndpoint endpoint(root_ / "usb", model_, first_save);
    Harness run(settings(server.port()), pocklet_sync::session::HandheldAccess::system("sync"));
    run.command(SyncCommand::Start{});
    ASSERT_TRUE(run.run_to_end());
    const Strings all = names(run.events);
    EXPECT_EQ(all.back(), "SaveComplete");
    EXPECT_EQ(std::count(all.begin(), all.end(), "SavingHandheld"), 2) << testing::PrintToString(all);
    EXPECT_TRUE(character_of(model_) == downloaded);
    EXPECT_EQ(state_files(false), Strings{});
  }
  EXPECT_EQ(server.failures(), Strings{});
}

TEST_F(LibraryRoute, TwoHandheldsAreRefusedAndReleased) {
  pocklet_test::HandheldModel second;
  pocklet_test::FakeEndpoint first_endpoint(root_ / "usb", model_, {.stem = "first"});
  pocklet_test::FakeEndpoint second_endpoint(root_ / "usb", second, {.stem = "second"});
  Harness run(settings(1), pocklet_sync::session::HandheldAccess::system("sync"));
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  EXPECT_EQ(names(run.events), (Strings{"HandheldProgress(0)", "ServerProgress(0)", "MultipleHandhelds"}));
  EXPECT_EQ(model_.stats().page_reads + second.stats().page_reads, 0);
}

TEST_F(LibraryRoute, NoHandheldIsReported) {
  Harness run(settings(1), pocklet_sync::session::HandheldAccess::system("sync"));
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  EXPECT_EQ(names(run.events), (Strings{"HandheldProgress(0)", "ServerProgress(0)", "NoHandheld"}));
}

}  // namespace
