// The update session step by step against the fake helper peer (the helper protocol's real
// frames over a socket pair) and the mock handheld: the version decision, the backup file,
// the patch and full writes, the stall rule with a scripted clock, and how a run ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/log.hpp"
#include "fake-endpoint/fake_endpoint.hpp"
#include "fixture.hpp"
#include "handheld-model/handheld_model.hpp"
#include "renewbox/backup_file.hpp"

namespace {

using namespace renewbox;
using namespace renewbox_test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = ReflashError::Kind;

// Turns a step's events into their debug strings, so that one matcher checks their values, their
// order and that no extra event came.
std::vector<std::string> names(const std::vector<ReflashEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(event_debug(e));
  return out;
}

// Reads in binary mode, byte for byte. A file that cannot be opened gives an empty vector rather
// than an error, so a caller has to compare the result with a size or contents it knows.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SessionTest : public ::testing::Test {
 protected:
  // "yes" selects the route through the helper. A test that wants the in-process route sets the
  // variable again before it builds its session.
  void SetUp() override { env_.set("POCKLET_DEVICE_HELPER", "yes"); }

  // A session on the fake helper serving `handheld`.
  void make(const Handheld& handheld, pocklet_test::FakeHelperPeer::Options options = {}) {
    // The peer has to exist before the session, because services_for takes a plain pointer to it.
    // Calling make again within a test replaces both, while the clock and the scratch folder carry
    // over.
    peer_ = std::make_unique<pocklet_test::FakeHelperPeer>(handheld.image(), options);
    session_ = std::make_unique<ReflashSession>(RenewboxSettings{},
                                                services_for(backups(), clock_, peer_.get()));
  }
  // The fixture creates neither "data" nor "backups". Tests can therefore take a missing folder as
  // proof that no backup was begun, and the first save has to create both levels.
  std::filesystem::path backups() const { return scratch_.path() / "data" / "backups"; }

  // Steps until the session waits for Continue, sends it, and returns the Identify step's events.
  std::vector<ReflashEvent> to_identify() {
    // The helper route needs three steps to get here, so five leave room, and a session that
    // failed ends in the expectation below instead of looping forever. If the session already
    // waits for Continue, no step is taken, so a test may have stepped through the connection
    // itself.
    for (int i = 0; i < 5 && session_->state() != ReflashState::AwaitStart; ++i) (void)session_->step();
    EXPECT_EQ(session_->state(), ReflashState::AwaitStart);
    EXPECT_TRUE(session_->continue_run());
    return session_->step();
  }
  // Steps until Idle, returning every event.
  std::vector<ReflashEvent> run_out() {
    std::vector<ReflashEvent> all;
    // The cap keeps a session that never ends from hanging the suite. The longest run here reads
    // 512 pages and makes 513 writes, far below 5000. Reaching the cap is not reported here, so
    // callers check the last event they get back.
    for (int i = 0; i < 5000 && !session_->idle(); ++i) {
      auto events = session_->step();
      all.insert(all.end(), events.begin(), events.end());
    }
    return all;
  }

  pocklet_test::ScopedEnv env_;
  pocklet_test::ScratchDir scratch_{"rbx"};
  std::shared_ptr<ScriptedClock> clock_ = std::make_shared<ScriptedClock>();
  std::unique_ptr<pocklet_test::FakeHelperPeer> peer_;
  // Declared after peer_ and clock_, so at the end of a test the session is destroyed first, while
  // what it was built on still exists.
  std::unique_ptr<ReflashSession> session_;
};

// The built-in update's decision by the handheld's version, character and page 8; and a file
// update, which never asks.
struct DecisionRow {
  // Becomes the last part of the generated test's name, so it must be unique among the rows and
  // hold only letters, digits and underscores.
  const char* name;
  Handheld handheld;
  // True starts the built-in update. False starts a file update, with a built-in image standing in
  // for the picked file.
  bool builtin;
  // The exact events of the one step that follows Continue, in order.
  std::vector<std::string> identify_step;
  ReflashState after;
  std::string logged;  // the identification's log record, as a person reads it
};

// Each row runs as its own test with a fresh fixture, so the log file and backup folder of one row
// are not seen by another.
class Decision : public SessionTest, public ::testing::WithParamInterface<DecisionRow> {};

TEST_P(Decision, IdentifyStepDecidesAsTheTableSays) {
  const DecisionRow& row = GetParam();
  // Unset, so that a filter in the environment of whoever runs the tests cannot change which
  // records reach the log file.
  env_.set(common::log::kFilterVariable, std::nullopt);
  const auto log = scratch_.path() / "renewbox.log";
  ASSERT_TRUE(common::log::install({"warn,renewbox=info", log, "renewbox::logging"}));
  // A shared_ptr calls its deleter even when it holds a null pointer, which a unique_ptr would not
  // do. The log is thus reset on every way out of the test, including a failed ASSERT.
  const std::shared_ptr<void> uninstall(nullptr, [](void*) { common::log::testing::reset(); });
  make(row.handheld);
  if (row.builtin) {
    ASSERT_TRUE(session_->start_builtin());
  } else {
    // The image is number 3 whatever character the row's handheld has, since the decision for a
    // file does not depend on a match.
    ASSERT_TRUE(session_->start_file(firmware::FullImage{*firmware::builtin_firmware_image(3)}));
  }
  EXPECT_THAT(names(to_identify()), ElementsAreArray(row.identify_step));
  EXPECT_EQ(session_->state(), row.after);
  EXPECT_TRUE(peer_->pages_written().empty()) << "nothing is written while deciding";
  // The temporary stream lives until the end of this declaration, which is long enough for the
  // string to copy the whole file out of its buffer.
  const std::string text{std::istreambuf_iterator<char>(std::ifstream(log).rdbuf()), {}};
  // The level in front and the line break behind pin down the whole record. For firmware 1.8, say,
  // the line must end after the character, so a patch remark added to it would fail the row.
  const std::string line = "  INFO renewbox::session: " + row.logged + "\n";
  EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

using H = Handheld;
using P = Handheld::Pages;
// H lists major, minor, character and page 8; Identified prints patch, character, major, minor.
// The patch number is 0 for 1.09.03, 1 for 1.09.04, 2 for a 1.9 whose page 8 is not recognised and
// 3 for other versions: H{1, 8, 2, Unknown} gives Identified(3, 2, 1, 8). Versions compare as two
// whole numbers, so 1.10 is newer than 1.9 and prompts. A character byte above 7 is reported as 8,
// which has no built-in image, but a file is still accepted for it.
INSTANTIATE_TEST_SUITE_P(
    Rows, Decision,
    ::testing::Values(
        DecisionRow{"Older1_8FullImageWithoutPrompt", H{1, 8, 2, P::Unknown}, true,
                    {"Identified(3, 2, 1, 8)", "BackingUp", "Progress(0)"}, ReflashState::BackupRead,
                    "handheld firmware 1.8, character Garno"},
        DecisionRow{"Newer1_10Downgrade", H{1, 10, 2, P::Unknown}, true,
                    {"Identified(3, 2, 1, 10)", "DowngradePrompt(3, 1, 10)"}, ReflashState::AwaitDowngrade,
                    "handheld firmware 1.10, character Garno"},
        DecisionRow{"Newer2_3Downgrade", H{2, 3, 5, P::Unknown}, true,
                    {"Identified(3, 5, 2, 3)", "DowngradePrompt(3, 2, 3)"}, ReflashState::AwaitDowngrade,
                    "handheld firmware 2.3, character Thumble"},
        DecisionRow{"UnknownPage8DowngradeWithPatchOther", H{1, 9, 1, P::Unknown}, true,
                    {"Identified(2, 1, 1, 9)", "DowngradePrompt(2, 1, 9)"}, ReflashState::AwaitDowngrade,
                    "handheld firmware 1.9, character Oriela, patch not recognised"},
        DecisionRow{"Patch1_09_03BacksUp", H{1, 9, 0, P::V1_09_03}, true,
                    {"Identified(0, 0, 1, 9)", "BackingUp", "Progress(0)"}, ReflashState::BackupRead,
                    "handheld firmware 1.9, character Brae, patch 1.09.03"},
        DecisionRow{"Patch1_09_04UpToDate", H{1, 9, 0, P::V1_09_04}, true,
                    {"Identified(1, 0, 1, 9)", "AlreadyUpToDate"}, ReflashState::Idle,
                    "handheld firmware 1.9, character Brae, patch 1.09.04"},
        DecisionRow{"QuenbyHasNoImage", H{1, 8, 7, P::Unknown}, true,
                    {"Identified(3, 7, 1, 8)", "Failed(CharacterUnknown)"}, ReflashState::Idle,
                    "handheld firmware 1.8, character Quenby"},
        DecisionRow{"CharacterByteAbove7IsUnknown", H{1, 10, 9, P::Unknown}, true,
                    {"Identified(3, 8, 1, 10)", "Failed(CharacterUnknown)"}, ReflashState::Idle,
                    "handheld firmware 1.10, character unknown"},
        DecisionRow{"FileNeverPromptsEvenForNewer", H{2, 3, 9, P::Unknown}, false,
                    {"Identified(3, 8, 2, 3)", "BackingUp", "Progress(0)"}, ReflashState::BackupRead,
                    "handheld firmware 2.3, character unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, PatchRunOverTheHelperWritesPages8_12_15ThenPage0AndEndsTheSeries) {
  make(Handheld{});
  ASSERT_TRUE(session_->start_builtin());
  // The helper form: the first step ends after WaitingForPermission; the second opens.
  EXPECT_THAT(names(session_->step()), ElementsAre("Progress(0)", "WaitingForPermission"));
  EXPECT_THAT(names(session_->step()), ElementsAre());
  EXPECT_THAT(names(session_->step()), ElementsAre("Connected", "Ready"));
  (void)to_identify();
  const auto rest = run_out();
  const auto n = names(rest);
  // 512 progress events of the backup, at least one for the saved file, and the seven from
  // Writing(3) on make 520. The check also keeps the indexes below in range.
  ASSERT_GE(n.size(), 520u);
  // This is 1/512, the first page read. The Progress(0) that opens the backup belongs to the
  // Identify step, whose events were dropped above.
  EXPECT_EQ(n[0], "Progress(0.001953125)");
  EXPECT_EQ(n[511], "Progress(1)");
  // Searched for rather than indexed, so the test does not fix how many events lie between the
  // last page read and the start of writing.
  const auto saved = std::find(n.begin(), n.end(), "Writing(3)");
  ASSERT_NE(saved, n.end());
  EXPECT_THAT(std::vector<std::string>(saved, n.end()),
              ElementsAre("Writing(3)", "Progress(0)", "Progress(0.33333334)", "Progress(0.6666667)", "Progress(1)",
                          "Progress(1)", "Done"));
  // Writing(3) counts only the patch pages; page 0 is a fourth write that comes after them.
  EXPECT_THAT(peer_->pages_written(), ElementsAre(8, 12, 15, 0));
  EXPECT_EQ(peer_->flushes(), 1);
  // The two tables run in parallel: entry i of the page numbers says where entry i of the patch
  // pages belongs.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(peer_->page(firmware::kPatchPageNumbers[i]), firmware::pages_1_09_04()[i]);
  }
  // Page 0: only its first four bytes are zeroed.
  Page expected = Handheld{}.image().at(0);
  // The rest of page 0 must come through unchanged, so the expectation starts from the handheld's
  // original page and not from an empty one.
  std::fill_n(expected.begin(), 4, 0);
  EXPECT_EQ(peer_->page(0), expected);
  // The backup is the handheld as it was, page 0 first.
  const auto* backup = std::get_if<event::BackupSaved>(&*std::find_if(rest.begin(), rest.end(), [](const auto& e) {
    return std::holds_alternative<event::BackupSaved>(e);
  }));
  ASSERT_NE(backup, nullptr);
  const auto bytes = read_file(backup->path);
  // 512 pages of 4096 bytes each.
  ASSERT_EQ(bytes.size(), 2'097'152u);
  const auto image = Handheld{}.image();
  for (std::uint16_t p = 0; p < 512; ++p) {
    const auto it = image.find(p);
    // The image map holds only some of the pages. A page missing from it is expected as zeros in
    // the backup.
    const Page want = it == image.end() ? Page{} : it->second;
    // Page p starts at p * 4096 in the file, so page 8 is at byte 32768. ASSERT stops at the first
    // page that differs instead of reporting hundreds.
    ASSERT_TRUE(std::equal(want.begin(), want.end(), bytes.begin() + p * 4096)) << "page " << p;
  }
  // The connection outlives the run, parked for the next one.
  EXPECT_TRUE(session_->has_parked_helper());
}

// Done says whether the handheld was the emulator's, so the window can say it runs the new
// firmware only once restarted: behind the helper too, which names an emulator's unit so.
TEST_F(SessionTest, DoneTellsAnEmulatorsHandheldBehindTheHelperFromARealOne) {
  const std::pair<const char*, const char*> cases[] = {{"emulator:/home/u/saves/Brae", "Done(emulated)"},
                                                       {"usb:0123456789AB", "Done"}};
  // Both passes use the same default handheld and differ only in the unit name the peer reports,
  // so the name alone accounts for the different Done.
  for (const auto& [unit, done] : cases) {
    SCOPED_TRACE(unit);
    make(Handheld{}, {.unit = unit});
    ASSERT_TRUE(session_->start_builtin());
    (void)to_identify();
    EXPECT_EQ(names(run_out()).back(), done);
  }
}

TEST_F(SessionTest, BackupIsCompleteOnDiskBeforeTheFirstPageIsWritten) {
  make(Handheld{});
  ASSERT_TRUE(session_->start_builtin());
  (void)to_identify();
  // Stops as soon as the state turns to Write, before the step that would write the first page.
  // The limit of 600 leaves room for the 512 page reads.
  for (int i = 0; i < 600 && session_->state() != ReflashState::Write; ++i) (void)session_->step();
  ASSERT_EQ(session_->state(), ReflashState::Write);
  EXPECT_TRUE(peer_->pages_written().empty());
  const auto files = std::vector<std::filesystem::directory_entry>(std::filesystem::directory_iterator(backups()), {});
  ASSERT_EQ(files.size(), 1u);
  // The name comes from the scripted clock's time, which is why it can be written out here.
  EXPECT_EQ(files[0].path().filename(), "flash-backup-20260921-141320Z.bin");
  EXPECT_EQ(std::filesystem::file_size(files[0].path()), 2'097'152u);
}

TEST_F(SessionTest, DowngradeConfirmedWritesTheWholeImageOfTheCharacter) {
  make(Handheld{2, 3, 5, P::Unknown});
  ASSERT_TRUE(session_->start_builtin());
  (void)to_identify();
  EXPECT_FALSE(session_->continue_run()) << "Continue outside AwaitStart changes nothing";
  ASSERT_TRUE(session_->confirm_downgrade());
  const auto n = names(run_out());
  EXPECT_EQ(n.front(), "BackingUp");
  EXPECT_NE(std::find(n.begin(), n.end(), "Writing(512)"), n.end());
  EXPECT_EQ(n.back(), "Done");
  const auto written = peer_->pages_written();
  // One more than the 512 announced by Writing(512), just as the patch run makes four writes after
  // Writing(3).
  ASSERT_EQ(written.size(), 513u);
  const auto image = *firmware::builtin_firmware_image(5);
  // Starts at 1 because page 0 is treated apart from the others, as the patch run shows, and need
  // not equal the image's page.
  for (std::uint16_t p = 1; p < 512; ++p) {
    EXPECT_EQ(peer_->page(p), firmware::firmware_image_page(image, p)) << "page " << p;
  }
  // The image's own character replaces the handheld's on page 511.
  EXPECT_EQ(peer_->page(511)[2472], 5);
}

TEST_F(SessionTest, ResetWhileAwaitingTheDowngradeTouchesNothing) {
  make(Handheld{1, 10, 2, P::Unknown});
  ASSERT_TRUE(session_->start_builtin());
  (void)to_identify();
  ASSERT_EQ(session_->state(), ReflashState::AwaitDowngrade);
  session_->reset();
  EXPECT_TRUE(session_->idle());
  // A step on an idle session is allowed and reports nothing.
  EXPECT_THAT(names(session_->step()), ElementsAre());
  EXPECT_TRUE(peer_->pages_written().empty());
  EXPECT_FALSE(std::filesystem::exists(backups()));
}

// The suite's built-in images are stand-ins: a real handheld (one whose flash does not carry
// the stand-in marker) is refused them before anything is read for a backup or written; a
// file the user picks is still written to it.
TEST_F(SessionTest, BuiltinImagesAreRefusedForARealHandheldButAFileIsWritten) {
  Handheld real;
  // The default handheld is otherwise a 1.9 with patch 1.09.03, which would get the three-page
  // patch. The refusal therefore covers the patch as well as the full images.
  real.stand_in = false;
  make(real);
  ASSERT_TRUE(session_->start_builtin());
  // The handheld is still identified first; the refusal takes the place of BackingUp.
  EXPECT_THAT(names(to_identify()), ElementsAre("Identified(0, 0, 1, 9)", "Failed(StandInRefused)"));
  EXPECT_TRUE(session_->idle());
  EXPECT_TRUE(peer_->pages_written().empty());
  EXPECT_FALSE(std::filesystem::exists(backups()));
  EXPECT_THAT(reflash_error_text(ReflashError::of(Kind::StandInRefused)),
              ::testing::HasSubstr("not written to a real Pocklet handheld"));

  std::vector<std::uint8_t> file(2'097'152, 0x5A);
  // The same session and peer serve a second run after the failed one. Nothing was written before
  // it, so the 513 pages counted below are all from the file.
  ASSERT_TRUE(session_->start_file(firmware::FullImage{file}));
  (void)to_identify();
  EXPECT_EQ(names(run_out()).back(), "Done");
  EXPECT_EQ(peer_->pages_written().size(), 513u);
}

// Every page written, but the end of the series unconfirmed: no Done.
TEST_F(SessionTest, DoneOnlyWhenTheEndOfTheWriteSeriesIsConfirmed) {
  pocklet_test::FakeHelperPeer::Options options;
  options.fail_flush = true;
  make(Handheld{}, options);
  ASSERT_TRUE(session_->start_builtin());
  (void)to_identify();
  const auto n = names(run_out());
  // The pages that arrived are the same as in a successful run, so only the last event tells the
  // two apart.
  EXPECT_EQ(n.back(), "Failed(FinishUnconfirmed)");
  EXPECT_EQ(std::count(n.begin(), n.end(), "Done"), 0);
  EXPECT_THAT(peer_->pages_written(), ElementsAre(8, 12, 15, 0));
}

TEST_F(SessionTest, AWriteFailureEndsTheRunWithWriteFailed) {
  pocklet_test::FakeHelperPeer::Options options;
  // Writes are counted from 1, so the second one, page 12, fails. Only page 8 is recorded, and the
  // run goes on to neither page 15 nor page 0.
  options.fail_write_number = 2;
  make(Handheld{}, options);
  ASSERT_TRUE(session_->start_builtin());
  (void)to_identify();
  EXPECT_EQ(names(run_out()).back(), "Failed(WriteFailed)");
  EXPECT_THAT(peer_->pages_written(), ElementsAre(8));
}

TEST_F(SessionTest, ARefusedOpenKeepsTheHelperForTheNextRun) {
  make(Handheld{});
  peer_->set_open_status(pocklet_device::OpenStatus::NoHandheld);
  ASSERT_TRUE(session_->start_builtin());
  EXPECT_THAT(names(session_->step()), ElementsAre("Progress(0)", "WaitingForPermission"));
  // The refusal comes from the helper's answer to the open, in the second step. The helper itself
  // started properly, which is why it can be kept.
  EXPECT_THAT(names(session_->step()), ElementsAre("Failed(NoHandheld)"));
  EXPECT_TRUE(session_->has_parked_helper());
  peer_->set_open_status(pocklet_device::OpenStatus::Ok);
  ASSERT_TRUE(session_->start_builtin());
  EXPECT_THAT(names(session_->step()), ElementsAre("Progress(0)", "WaitingForPermission"));
  (void)session_->step();
  EXPECT_EQ(session_->state(), ReflashState::Connected);
  // One connection and two opens: the second run sends its open over the connection that the first
  // run parked.
  EXPECT_EQ(peer_->connections(), 1) << "the parked helper is reused, no new start";
  EXPECT_EQ(peer_->opens(), 2);
}

TEST_F(SessionTest, DeviceErrorsMapToTheirReflashErrors) {
  // An input/output error while opening gives the same result as a missing handheld, so two rows
  // expect NoHandheld.
  const std::vector<std::pair<pocklet_device::DeviceError, std::string>> rows = {
      {{pocklet_device::DeviceError::Kind::NotFound}, "Failed(NoHandheld)"},
      {{pocklet_device::DeviceError::Kind::Multiple}, "Failed(MultipleHandhelds)"},
      {{pocklet_device::DeviceError::Kind::Blocked}, "Failed(AccessBlocked)"},
      {{pocklet_device::DeviceError::Kind::NotAuthorized}, "Failed(PermissionNeeded)"},
      {{pocklet_device::DeviceError::Kind::HelperFailedToStart}, "Failed(HelperNotStarted)"},
      {{pocklet_device::DeviceError::Kind::HelperPackagedIncorrectly}, "Failed(HelperPackaging)"},
      {pocklet_device::DeviceError::io(-7), "Failed(NoHandheld)"},
  };
  for (const auto& [error, expected] : rows) {
    auto services = services_for(backups(), clock_, nullptr);
    // Replaces the helper's opener with one that fails at once, so no peer is needed. The error is
    // captured by value, and the session calls the opener in its second step, after the wait for
    // permission was announced.
    services.handheld.open_helper = [error]() -> std::expected<pocklet_device::HelperConnection, pocklet_device::DeviceError> {
      return std::unexpected(error);
    };
    ReflashSession session(RenewboxSettings{}, services);
    ASSERT_TRUE(session.start_builtin());
    (void)session.step();
    EXPECT_THAT(names(session.step()), ElementsAre(expected));
    EXPECT_TRUE(session.idle());
  }
}

// Two updaters on one emulated handheld: the emulator serves one client at a time, so the
// second finds no handheld while the first holds the cable. The window keeps its text for a
// missing handheld; the log says that the cable is busy and what to do.
TEST_F(SessionTest, ASecondUpdaterOnABusyHandheldLogsThatItsCableIsBusy) {
  // Overrides the fixture's "yes": the sessions must look for the emulator themselves, in this
  // process.
  env_.set("POCKLET_DEVICE_HELPER", "0");
  env_.set(common::log::kFilterVariable, std::nullopt);
  const auto usb = scratch_.path() / "usb";
  std::filesystem::create_directories(usb);
  env_.set("VREL2_USB_DIR", usb.string());
  const auto log = scratch_.path() / "renewbox.log";
  // The default level is warn and the record looked for is an info record of pocklet_device, so
  // that module has to be named in the filter.
  ASSERT_TRUE(common::log::install({"warn,renewbox=info,renewbox_gui=info,pocklet_device=info,pocklet_usb=info", log,
                                    "renewbox::logging"}));
  const std::shared_ptr<void> uninstall(nullptr, [](void*) { common::log::testing::reset(); });
  pocklet_test::HandheldModel model;
  // Declared before the two sessions, so the endpoint is still there when they are destroyed.
  pocklet_test::FakeEndpoint endpoint(usb, model);

  auto services = services_for(backups(), clock_, nullptr);
  // Uses the real discovery in place of the test's openers, so the endpoint is found through the
  // folder set above.
  services.handheld = pocklet_device::HandheldAccess::system("renewbox");
  ReflashSession first(RenewboxSettings{}, services);
  ReflashSession second(RenewboxSettings{}, services);
  ASSERT_TRUE(first.start_builtin());
  // In-process there is no permission to wait for, so the first step connects straight away. The
  // session then holds the cable until the end of the test, which is what makes the second one
  // fail.
  EXPECT_THAT(names(first.step()), ElementsAre("Progress(0)", "Connected", "Ready"));
  ASSERT_TRUE(second.start_builtin());
  EXPECT_THAT(names(second.step()), ElementsAre("Progress(0)", "Failed(NoHandheld)"));
  EXPECT_EQ(reflash_error_text(ReflashError::of(Kind::NoHandheld)), "No Pocklet handheld detected.");

  const std::string text{std::istreambuf_iterator<char>(std::ifstream(log).rdbuf()), {}};
  EXPECT_NE(text.find("  INFO pocklet_device::discovery: passed over the emulator endpoint " + endpoint.file().string() +
                      ": the emulator closed the connection before greeting: another program (a second "
                      "pocklet-sync or renewbox) is using its USB cable"),
            std::string::npos)
      << text;
}

TEST_F(SessionTest, HelperChoiceWordsAreTrimmedAndExact) {
  using pocklet_device::Route;
  // Surrounding blanks and line breaks are dropped, but case counts: "YES" makes no choice. An
  // empty value is treated like an unset variable.
  const std::vector<std::pair<std::optional<std::string>, std::optional<Route>>> rows = {
      {" yes ", Route::DeviceHelper}, {"1", Route::DeviceHelper},   {"on\n", Route::DeviceHelper},
      {"true", Route::DeviceHelper},  {"0", Route::InProcess},      {"no", Route::InProcess},
      {"off", Route::InProcess},      {"false", Route::InProcess},  {"YES", std::nullopt},
      {"", std::nullopt},             {std::nullopt, std::nullopt},
  };
  for (const auto& [value, choice] : rows) {
    env_.set("POCKLET_DEVICE_HELPER", value);
    EXPECT_EQ(pocklet_device::route_from_environment(), choice) << value.value_or("<unset>");
  }
  // In-process when the variable says so: the in-process opener is asked (it finds nothing).
  env_.set("POCKLET_DEVICE_HELPER", "off");
  ReflashSession session(RenewboxSettings{}, services_for(backups(), clock_, nullptr));
  ASSERT_TRUE(session.start_builtin());
  EXPECT_THAT(names(session.step()), ElementsAre("Progress(0)", "Failed(NoHandheld)"));
}

// The mock handheld, as RENEWBOX_MOCK serves it: the variable is not read.
TEST_F(SessionTest, MockIdentifiesAsBrae1_09_03AndIsPatched) {
  env_.set("POCKLET_DEVICE_HELPER", "yes");
  // The first setting selects the mock. Although the variable asks for the helper, the first step
  // reports Connected without WaitingForPermission.
  ReflashSession session(RenewboxSettings{true, HelperPreference::Default}, services_for(backups(), clock_, nullptr));
  ASSERT_TRUE(session.start_builtin());
  EXPECT_THAT(names(session.step()), ElementsAre("Progress(0)", "Connected", "Ready"));
  ASSERT_TRUE(session.continue_run());
  EXPECT_THAT(names(session.step()), ElementsAre("Identified(0, 0, 1, 9)", "BackingUp", "Progress(0)"));
}

// The stall rule on the mock's three-page patch, with a clock that says how long each write
// took: 3.000 s is not a stall, 3.001 s is; a stall at write k restarts from write k − 1.
TEST_F(SessionTest, StallRuleRepeatsWritesAndGivesUpAtThe65thStall) {
  // Starts a fresh mock run and stops just before its first write, so each step after it is one
  // write. The durations are used up one per write. The new clock must be in place before the
  // session is built, and it starts with an empty list of sleeps.
  auto run_writes = [&](std::deque<std::chrono::nanoseconds> durations) {
    clock_ = std::make_shared<ScriptedClock>();
    clock_->durations = std::move(durations);
    session_ = std::make_unique<ReflashSession>(RenewboxSettings{true, HelperPreference::Default},
                                                services_for(backups(), clock_, nullptr));
    EXPECT_TRUE(session_->start_builtin());
    (void)session_->step();
    EXPECT_TRUE(session_->continue_run());
    for (int i = 0; i < 600 && session_->state() != ReflashState::Write; ++i) (void)session_->step();
    EXPECT_EQ(session_->state(), ReflashState::Write);
  };

  run_writes({3s, 3s, 3s});
  EXPECT_THAT(names(session_->step()), ElementsAre("Progress(0.33333334)"));
  EXPECT_THAT(names(session_->step()), ElementsAre("Progress(0.6666667)"));
  EXPECT_THAT(names(session_->step()), ElementsAre("Progress(1)"));
  EXPECT_EQ(session_->stall_count(), 0u);
  EXPECT_TRUE(clock_->sleeps.empty());

  // Write 0 takes 3.001 s and is repeated from index 0. The repeat takes 0 s and moves on to 1/3.
  // Write 1 then takes 3.001 s and goes back to write 0. That makes two stalls, each followed by a
  // sleep of one second.
  run_writes({3001ms, 0s, 3001ms});
  EXPECT_THAT(names(session_->step()), ElementsAre("Progress(0)")) << "a stall at write 0 repeats write 0";
  EXPECT_EQ(session_->page_index(), 0u);
  EXPECT_THAT(names(session_->step()), ElementsAre("Progress(0.33333334)"));
  EXPECT_THAT(names(session_->step()), ElementsAre("Progress(0)")) << "a stall at write 1 restarts from write 0";
  EXPECT_EQ(session_->stall_count(), 2u);
  EXPECT_THAT(clock_->sleeps, ElementsAre(1s, 1s));

  // Every write stalls, so the run never gets past write 0. Stalls 1 to 64 each sleep and try
  // again, while the 65th fails the run without sleeping, which leaves 64 sleeps.
  std::deque<std::chrono::nanoseconds> stalls(65, 3001ms);
  run_writes(stalls);
  std::vector<std::string> last;
  for (int i = 0; i < 64; ++i) {
    last = names(session_->step());
    ASSERT_EQ(last, std::vector<std::string>{"Progress(0)"}) << "stall " << i + 1 << " is tolerated";
  }
  EXPECT_THAT(names(session_->step()), ElementsAre("Failed(WriteFailed)"));
  EXPECT_TRUE(session_->idle());
  EXPECT_EQ(clock_->sleeps.size(), 64u);
}

TEST(BackupFile, TwoBackupsInOneSecondGetDistinctNamesAndBothHoldEveryByte) {
  pocklet_test::ScratchDir scratch("rbx");
  const auto folder = scratch.path() / "a" / "backups";
  std::vector<std::uint8_t> data(2'097'152);
  // Neighbouring bytes always differ in this pattern, so a shifted or swapped stretch shows up
  // when the file is compared, which a constant fill would hide.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::int64_t t = 1'790'000'000;  // 2026-09-21 14:13:20 UTC
  const auto first = save_backup(folder, data, t);
  const auto second = save_backup(folder, data, t);
  const auto third = save_backup(folder, data, t);
  ASSERT_TRUE(first && second && third);
  // The first backup of a second has no number, and the next ones count from 2.
  EXPECT_EQ(first->filename(), "flash-backup-20260921-141320Z.bin");
  EXPECT_EQ(second->filename(), "flash-backup-20260921-141320Z-2.bin");
  EXPECT_EQ(third->filename(), "flash-backup-20260921-141320Z-3.bin");
  EXPECT_EQ(read_file(*first), data);
  EXPECT_EQ(read_file(*second), data);
  // A time before 1970 is named as the epoch itself.
  EXPECT_EQ(backup_file_name(-5), "flash-backup-19700101-000000Z.bin");

  // A name held by a symbolic link is passed over: the link and the file it names stay.
  const auto outside = scratch.path() / "outside";
  std::ofstream(outside) << "not a backup";
  // One second later than the backups above, so the link is the only thing in the way of the
  // unnumbered name.
  std::filesystem::create_symlink(outside, folder / backup_file_name(t + 1));
  const auto beside_link = save_backup(folder, data, t + 1);
  ASSERT_TRUE(beside_link);
  EXPECT_EQ(beside_link->filename(), "flash-backup-20260921-141321Z-2.bin");
  EXPECT_TRUE(std::filesystem::is_symlink(folder / backup_file_name(t + 1)));
  // The 12 bytes of "not a backup": the save did not write through the link.
  EXPECT_EQ(std::filesystem::file_size(outside), 12u);
}

TEST(BackupFile, AFolderThatCannotBeMadeFailsWithTheSystemsText) {
  pocklet_test::ScratchDir scratch("rbx");
  // The temporary stream closes at the end of the statement. A regular file now stands where the
  // path needs a folder, so creating "backups" below it must fail.
  std::ofstream(scratch.path() / "file") << "x";
  const auto saved = save_backup(scratch.path() / "file" / "backups", std::vector<std::uint8_t>(16), 0);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), ::testing::HasSubstr("Not a directory"));
}

// A disk that fills up mid-write: the file size limit of a child process (RLIMIT_FSIZE at
// 1 MiB, SIGXFSZ ignored so the write fails with EFBIG) stands in for a full disk, which
// runs everywhere without root or a small file system. The half-written file is removed; a
// backup saved before in the same folder stays.
TEST(BackupFile, AFailedSaveLeavesNoFileUnderABackupName) {
  pocklet_test::ScratchDir scratch("rbx");
  const auto folder = scratch.path() / "backups";
  const std::vector<std::uint8_t> small(4096, 0x11);
  // Saved for the same second as the child's attempt below, so the failing save meets a name
  // already in use and has to leave that file alone.
  const auto earlier = save_backup(folder, small, 1'790'000'000);
  ASSERT_TRUE(earlier);
  const std::vector<std::uint8_t> flash(2'097'152, 0x5A);

  // The limit is set in a child because it would otherwise hold for the whole test program. The
  // child leaves only through _exit, which skips destructors and exit handlers, so it cannot
  // remove the scratch folder the parent still needs.
  const pid_t child = ::fork();
  if (child == 0) {
    // Soft and hard limit are both 1 MiB, half of the 2 MiB image, so the write fails part way
    // through.
    const rlimit one_mib{1 << 20, 1 << 20};
    if (::setrlimit(RLIMIT_FSIZE, &one_mib) != 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) ::_exit(3);
    const auto saved = save_backup(folder, flash, 1'790'000'000);
    if (saved) ::_exit(1);
    ::_exit(saved.error().find("File too large") != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code below means something only if the child exited by itself and was not ended by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save succeeded, 2: another error text, 3: no limit";

  std::vector<std::string> names;
  // Lists every entry, whatever its name, so a leftover temporary file would fail the test too.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre(earlier->filename().string())) << "only the earlier, whole backup remains";
  EXPECT_EQ(read_file(*earlier), small);
}

// A save killed mid-write: the same file size limit with SIGXFSZ left at its default ends the
// child inside its write, as a kill or a power cut would. No backup name holds the part; what
// the killed writer left goes with the next save, which is whole under the first name.
TEST(BackupFile, ASaveKilledMidWriteLeavesNoFileUnderABackupName) {
  pocklet_test::ScratchDir scratch("rbx");
  const auto folder = scratch.path() / "backups";
  std::filesystem::create_directories(folder);
  const std::vector<std::uint8_t> flash(2'097'152, 0x5A);

  const pid_t child = ::fork();
  if (child == 0) {
    // The default action of SIGXFSZ also dumps core, so the core size is set to zero to keep the
    // child from leaving a core file.
    const rlimit one_mib{1 << 20, 1 << 20}, no_core{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &one_mib) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0) ::_exit(3);
    (void)save_backup(folder, flash, 1'790'000'000);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit codes 1 and 3 end up here as well: a save that returned, or limits that could not be set,
  // would mean that no write was interrupted.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the child was not killed mid-write: " << status;

  const auto backup_names = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      // Only names that look like a backup count here. The killed child had no chance to clean up,
      // so its partial file may still be in the folder under another name.
      if (name.starts_with("flash-backup-")) names.push_back(name);
    }
    return names;
  };
  EXPECT_THAT(backup_names(), ElementsAre()) << "a part of the flash under a backup's name";

  // The same second again: getting the name without a number shows that the killed save had not
  // taken it.
  const auto next = save_backup(folder, flash, 1'790'000'000);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->filename(), "flash-backup-20260921-141320Z.bin");
  EXPECT_EQ(read_file(*next), flash);
  std::vector<std::string> all;
  // This time nothing is filtered out, so the partial file must be gone once the next save is
  // done.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) all.push_back(entry.path().filename());
  EXPECT_THAT(all, ElementsAre(next->filename().string())) << "the killed writer's leftover stays";
}

TEST_F(SessionTest, ABackupThatCannotBeSavedFailsTheRunBeforeAnyWrite) {
  // A file stream does not create folders, so the parent has to exist before a plain file can be
  // put at the backup folder's path.
  std::filesystem::create_directories(scratch_.path() / "data");
  std::ofstream(backups()) << "a file where the folder should be";
  make(Handheld{});
  ASSERT_TRUE(session_->start_builtin());
  (void)to_identify();
  const auto events = run_out();
  ASSERT_FALSE(events.empty());
  // Looks at the event itself, because the message shown to the user is built from the whole error
  // and not only from its kind.
  const auto* failed = std::get_if<event::Failed>(&events.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind, Kind::BackupFailed);
  EXPECT_THAT(reflash_error_text(failed->error),
              ::testing::StartsWith("The backup of your handheld could not be saved, so the update was cancelled.\n\n"
                                    "The handheld was NOT modified.\n\n"));
  EXPECT_TRUE(peer_->pages_written().empty());
}

}  // namespace
