// The library's requests carried out by the application: the new-save dialog replaces what a
// card asked for and starts from the default form, "Show files" starts the file manager's
// opener (a stand-in script on PATH) and reaps it, a missing or failing opener is said in a
// box and the log, a card opens its save, and the empty library's inline form lives apart from
// the dialog slot.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <future>
#include <sstream>

#include "desktop/new_save.hpp"
#include "platform/gui/png.hpp"
#include "headless.hpp"
#include "scratch/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LibraryApp : public testing::Test {
 protected:
  LibraryApp() {
    env_.set("POCKLET_TESSARINE_HOME", root_.path().string());
    env_.set("VREL2_USB_DIR", (root_.path() / "usb").string());
    env_.set("VREL2_IR_DIR", (root_.path() / "ir").string());
  }
  desktop::SaveEntry make_save(desktop_test::Headless& window, std::string name) {
    desktop::NewSave save;
    save.name = std::move(name);
    save.character = "Jub";
    auto entry = desktop::create_save_folder(window.app->saves_dir(), save, 1'700'000'000);
    EXPECT_TRUE(entry) << entry.error();
    window.app->reload_saves();
    return *entry;
  }
  pocklet_test::ScratchDir root_{"vrel2-library"};
  pocklet_test::ScopedEnv env_;
};

TEST_F(LibraryApp, NewSaveRequestWinsAndStartsFromTheDefaultForm) {
  desktop_test::Headless window;
  const auto entry = make_save(window, "Jub's run");
  desktop::NewSaveForm typed;
  desktop::pick_character(typed, "Brae");
  window.app->modal() = typed;

  desktop::LibraryRequests requests;
  requests.new_save_requested = true;
  requests.dialog_request = desktop::Modal{desktop::ConfirmDelete{entry.folder}};  // a card's, same frame
  window.app->apply_library_requests(requests);
  EXPECT_EQ(window.app->modal(), desktop::Modal{desktop::NewSaveForm{}});

  requests = {};
  requests.dialog_request = desktop::Modal{desktop::RenameDialog{entry.folder, "Jub's run"}};
  window.app->apply_library_requests(requests);
  EXPECT_EQ(window.app->modal(), (desktop::Modal{desktop::RenameDialog{entry.folder, "Jub's run"}}));
  window.frame();  // the library with a dialog request pending draws without trouble

  requests = {};
  requests.open_request = entry;
  window.app->apply_library_requests(requests);
  EXPECT_TRUE(window.app->playing());
  ASSERT_NE(window.app->session(), nullptr);
  EXPECT_EQ(window.app->session()->entry.folder, entry.folder);
}

TEST_F(LibraryApp, ShowFilesStartsTheOpenerAndReapsIt) {
  const fs::path bin = root_.path() / "bin";
  fs::create_directories(bin);
  const fs::path seen = root_.path() / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << ".tmp' && /bin/mv '" << seen.string() << ".tmp' '"
           << seen.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  env_.set("PATH", bin.string());

  desktop_test::Headless window;
  const auto entry = make_save(window, "Odd name ## %s");
  desktop::LibraryRequests requests;
  requests.show_files_request = entry.dir;
  window.app->apply_library_requests(requests);
  EXPECT_TRUE(window.app->toasts().empty());
  ASSERT_TRUE(window.frames_until([&] { return fs::exists(seen); }));
  std::ifstream in(seen);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), entry.dir.string()) << "the folder is the opener's only argument, as it stands";
  for (int i = 0; i < 20; ++i) window.frame();
  EXPECT_EQ(window.app->modal().index(), 0u) << "no dialog";
  EXPECT_TRUE(window.app->toasts().empty());
}

// No opener on the search path, or one that fails (xdg-open without a file manager to hand
// the folder to ends with status 3): a box says so and where the files are, and so does the
// log (standard error and the log file take the same line). A dialog the user has open is
// not pushed aside: the box waits until it is closed.
TEST_F(LibraryApp, ShowFilesWithoutAWorkingOpenerSaysSoInABoxAndTheLog) {
  const fs::path bin = root_.path() / "bin";
  fs::create_directories(bin);
  env_.set("PATH", bin.string());
  const fs::path ran = root_.path() / "ran";
  struct Case {
    const char* name;
    std::optional<int> opener_status;  // none: no opener on the search path
    std::string why;
  };
  const Case cases[] = {
      {"no opener", std::nullopt, "xdg-open could not be started: No such file or directory"},
      {"the opener fails", 3, "xdg-open failed with exit status: 3"},
  };
  desktop_test::Headless window;
  const auto entry = make_save(window, "Jub's run");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin / "xdg-open");
    fs::remove(ran);
    if (c.opener_status) {
      std::ofstream(bin / "xdg-open") << "#!/bin/sh\n: > '" << ran.string() << "'\nexit " << *c.opener_status << "\n";
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    window.app->modal() = desktop::Modal{};
    testing::internal::CaptureStderr();
    desktop::LibraryRequests requests;
    requests.show_files_request = entry.dir;
    window.app->apply_library_requests(requests);
    const bool shown = window.frames_until([&] { return window.app->modal().index() != 0; }, std::chrono::seconds(20));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(shown) << "no box; standard error: " << err;
    EXPECT_EQ(window.app->modal(), (desktop::Modal{desktop::MessageDialog{
                                       "Couldn't Show Files", "Could not open the file manager: " + c.why +
                                                                  "\n\nThe save's files are in:\n" + entry.dir.string()}}));
    window.frame();
    EXPECT_NE(desktop_test::open_dialog(), nullptr) << "the box is drawn";
    EXPECT_TRUE(window.app->toasts().empty()) << "said once, in the box";
    EXPECT_THAT(err, testing::HasSubstr("Could not open the file manager: " + c.why + " (" + entry.dir.string() + ")"));
  }

  // The opener fails while the rename dialog is open: the rename dialog stays.
  window.app->modal() = desktop::Modal{desktop::RenameDialog{entry.folder, "Jub's run"}};
  fs::remove(ran);
  desktop::LibraryRequests requests;
  requests.show_files_request = entry.dir;
  window.app->apply_library_requests(requests);
  ASSERT_TRUE(window.frames_until([&] { return fs::exists(ran); }));
  for (int i = 0; i < 30; ++i) window.frame();
  EXPECT_EQ(window.app->modal(), (desktop::Modal{desktop::RenameDialog{entry.folder, "Jub's run"}}));
  window.app->modal() = desktop::Modal{};
  EXPECT_TRUE(window.frames_until([&] { return window.app->modal().index() != 0; }, std::chrono::seconds(20)))
      << "the box comes once the rename dialog is closed";
}

TEST_F(LibraryApp, EmptyLibraryFormLivesApartFromTheDialogSlot) {
  desktop::CliOptions options;
  options.shot = desktop::ShotRequest{root_.path() / "shot.png", "new-save-advanced"};
  desktop_test::Headless window(options);
  ASSERT_TRUE(window.app->saves().empty());
  EXPECT_EQ(window.app->inline_form(), desktop::advanced_preset_form());
  EXPECT_EQ(window.app->modal().index(), 0u) << "the dialog slot stays free for the header's dialogs";
  window.frame();
  EXPECT_EQ(window.app->inline_form(), desktop::advanced_preset_form()) << "kept from frame to frame";

  // A custom image that cannot be read: a toast, nothing created, the form keeps its values.
  desktop::NewSaveForm form = desktop::advanced_preset_form();
  form.otp_path = "  " + (root_.path() / "missing-otp.bin").string() + " ";
  form.flash_path = (root_.path() / "missing-flash.bin").string();
  EXPECT_FALSE(window.app->submit_new_save(form));
  ASSERT_EQ(window.app->toasts().size(), 1u) << "the OTP image is read first; the flash image is not tried";
  EXPECT_EQ(window.app->toasts()[0].text,
            "Could not read " + (root_.path() / "missing-otp.bin").string() + ": No such file or directory");
  EXPECT_TRUE(!fs::exists(window.app->saves_dir()) || fs::is_empty(window.app->saves_dir()));

  // With saves, the same preset opens as the dialog.
  make_save(window, "First");
  desktop::CliOptions again;
  again.shot = desktop::ShotRequest{root_.path() / "shot2.png", "new-save"};
  window.app.reset();
  desktop_test::Headless second(again);
  EXPECT_EQ(second.app->modal(), desktop::Modal{desktop::NewSaveForm{}});
  second.frame();
}

// A texture that only counts: the cache must read each thumbnail once per cache lifetime.
struct CountedTexture final : desktop::ImageTexture {
  explicit CountedTexture(int* alive) : alive_(alive) { ++*alive_; }
  ~CountedTexture() override { --*alive_; }
  ImTextureID id() const override { return const_cast<CountedTexture*>(this); }
  int* alive_;
};

TEST_F(LibraryApp, ThumbnailsAreReadOnceAndDroppedWithTheList) {
  int made = 0, alive = 0;
  desktop_test::Headless window({}, [&](desktop::AppServices& s) {
    s.make_image_texture = [&](const platform::gui::Image& image) -> std::unique_ptr<desktop::ImageTexture> {
      if (image.width == 256) return nullptr;  // the header's icon, made once
      EXPECT_EQ(image.width, 98);
      ++made;
      return std::make_unique<CountedTexture>(&alive);
    };
  });
  const auto pictured = make_save(window, "Pictured");
  const auto bare = make_save(window, "Bare");
  const auto broken = make_save(window, "Broken");
  platform::gui::Image thumb{98, 67, std::vector<std::uint8_t>(98 * 67 * 4, 0x80)};
  ASSERT_TRUE(platform::gui::write_png(pictured.dir / "thumb.png", thumb));
  std::ofstream(broken.dir / "thumb.png") << "not a picture";
  window.app->reload_saves();

  for (int i = 0; i < 3; ++i) window.frame();
  EXPECT_EQ(made, 1) << "read once, not once per frame";
  EXPECT_NE(window.app->thumbnail(pictured.folder), nullptr);
  for (const auto& absent : {bare, broken}) {
    EXPECT_TRUE(window.app->thumbnail_cached(absent.folder)) << "a failed read is cached too";
    EXPECT_EQ(window.app->thumbnail(absent.folder), nullptr);
  }

  // A thumbnail that appears later is not seen until the cache is emptied.
  ASSERT_TRUE(platform::gui::write_png(bare.dir / "thumb.png", thumb));
  window.frame();
  EXPECT_EQ(window.app->thumbnail(bare.folder), nullptr);
  window.app->reload_saves();
  EXPECT_EQ(alive, 0) << "emptying the cache releases the textures";
  window.frame();
  EXPECT_NE(window.app->thumbnail(bare.folder), nullptr);
  EXPECT_EQ(made, 3);

  // A save that leaves the list loses its entry.
  ASSERT_TRUE(desktop::delete_save(window.app->saves_dir(), pictured.folder));
  window.app->reload_saves();
  window.frame();
  EXPECT_FALSE(window.app->thumbnail_cached(pictured.folder));
  EXPECT_EQ(alive, 1);
  window.app.reset();
  EXPECT_EQ(alive, 0);
}

// A PNG whose header declares `width` x `height` pixels: a real 1 x 1 picture with its IHDR
// rewritten (and its checksum made right), so the decoder trusts the header.
std::string png_declaring(const fs::path& scratch, std::uint32_t width, std::uint32_t height) {
  platform::gui::Image one{1, 1, {0x20, 0x40, 0x60, 0xFF}};
  EXPECT_TRUE(platform::gui::write_png(scratch, one));
  std::ifstream in(scratch, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  fs::remove(scratch);
  const auto put_be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // Signature (8), IHDR length (4), "IHDR" at 12, width at 16, height at 20, CRC at 29.
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  put_be32(16, width);
  put_be32(20, height);
  put_be32(29, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17)));
  return bytes;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// thumb.png is whatever the user or another program put there. None of these may hold the
// library up or take memory beyond the picture's worth: each save is listed and drawn with its
// placeholder, and the library goes on working.
TEST_F(LibraryApp, UnusableThumbnailsNeitherBlockNorBalloon) {
  int made = 0, alive = 0;
  desktop_test::Headless window({}, [&](desktop::AppServices& s) {
    s.make_image_texture = [&](const platform::gui::Image& image) -> std::unique_ptr<desktop::ImageTexture> {
      if (image.width == 256) return nullptr;  // the header's icon
      ++made;
      return std::make_unique<CountedTexture>(&alive);
    };
  });
  struct Case {
    std::string name;
    std::function<void(const fs::path& thumb)> make;
  };
  const fs::path scratch_png = root_.path() / "one.png";
  const std::vector<Case> cases = {
      {"A FIFO", [](const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
      {"A folder", [](const fs::path& t) { fs::create_directory(t); }},
      {"A link to zeros", [](const fs::path& t) { fs::create_symlink("/dev/zero", t); }},
      {"A giant", [&](const fs::path& t) { std::ofstream(t, std::ios::binary) << png_declaring(scratch_png, 32000, 32000); }},
  };
  std::vector<desktop::SaveEntry> entries;
  for (const Case& c : cases) {
    entries.push_back(make_save(window, c.name));
    c.make(entries.back().dir / "thumb.png");
  }
  window.app->reload_saves();
  ASSERT_EQ(window.app->saves().size(), cases.size());

  const long rss_before = peak_rss_kib();
  auto frames = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) window.frame();
  });
  if (frames.wait_for(20s) != std::future_status::ready) {
    // Let a read stuck on the FIFO go (a writer that comes and goes), so the test can end.
    while (frames.wait_for(100ms) != std::future_status::ready)
      ::close(::open((entries[0].dir / "thumb.png").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ADD_FAILURE() << "the library waited on a thumbnail";
  }
  frames.get();
  EXPECT_LT(peak_rss_kib() - rss_before, 256 * 1024) << "KiB taken while reading the thumbnails";

  EXPECT_EQ(made, 0);
  for (const auto& entry : entries) {
    EXPECT_TRUE(window.app->thumbnail_cached(entry.folder)) << entry.meta.name;
    EXPECT_EQ(window.app->thumbnail(entry.folder), nullptr) << entry.meta.name;
  }
  // The library still opens a save with an unusable thumbnail.
  desktop::LibraryRequests requests;
  requests.open_request = entries[0];
  window.app->apply_library_requests(requests);
  EXPECT_TRUE(window.app->playing());
}

}  // namespace
