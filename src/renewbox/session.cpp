#include "renewbox/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "common/state_table.hpp"
#include "firmware_images/built_in.hpp"
#include "pocklet-flash/cache.hpp"
#include "renewbox/backup_file.hpp"
#include "renewbox/page_write.hpp"

namespace renewbox {
namespace {

using pocklet_device::DeviceBackend;
using pocklet_device::DeviceError;
using pocklet_device::Page;
using Kind = ReflashError::Kind;

constexpr std::string_view kTarget = "renewbox::session";
constexpr std::uint64_t kFlashPages = pocklet_flash::kPageCount;
constexpr std::uint8_t kUnknownCharacter = 8;
constexpr std::uint32_t kStallLimit = 65;
constexpr auto kStallThreshold = std::chrono::seconds(3);
constexpr auto kStallPause = std::chrono::seconds(1);
// Acquire, Connected and Proceed hand on to the state they reached within the same step; no
// more than this many such follow-ons run in one step.
constexpr int kMaxFollowOns = 15;
constexpr int kMaxHandlersPerStep = 1 + kMaxFollowOns;

// What the identification found, as the log says it: "character Brae, patch 1.09.03". The
// patch is said only for a 1.09 firmware, the one it applies to.
std::string identification_text(std::uint8_t character, std::uint8_t patch_level) {
  std::string text = character >= kUnknownCharacter
                         ? std::string("character unknown")
                         : fmt::format("character {}", firmware_images::characters()[character].name);
  if (patch_level >= firmware::kNoPatchLevel) return text;
  switch (static_cast<firmware::PatchLevel>(patch_level)) {
    case firmware::PatchLevel::V1_09_03: return text + ", patch 1.09.03";
    case firmware::PatchLevel::V1_09_04: return text + ", patch 1.09.04";
    case firmware::PatchLevel::Other: break;
  }
  return text + ", patch not recognised";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

DeviceBackend mock_handheld() {
  pocklet_device::MockPages pages;
  Page header{};
  header[pocklet_flash::kFirmwareMinorOffset] = 0x09;
  header[pocklet_flash::kFirmwareMajorOffset] = 0x01;
  pages.write(pocklet_flash::kHeaderPage, header);
  for (std::size_t i = 0; i < firmware::kPatchPageNumbers.size(); ++i) {
    pages.write(firmware::kPatchPageNumbers[i], firmware::pages_1_09_03()[i]);
  }
  return DeviceBackend(std::move(pages));
}

SessionServices default_session_services() {
  SessionServices s;
  s.monotonic_now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  };
  s.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  s.unix_seconds = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  s.backups_folder = [] { return backups_folder(); };
  s.mock_device = [] { return mock_handheld(); };
  s.handheld = pocklet_device::HandheldAccess::system("renewbox");
  return s;
}

ReflashSession::ReflashSession(RenewboxSettings settings, SessionServices services)
    : settings_(settings), services_(std::move(services)), door_(kTarget, services_.handheld) {}

ReflashSession::~ReflashSession() { reset(); }

bool ReflashSession::start_builtin() {
  if (state_ != ReflashState::Idle) return false;
  builtin_ = true;
  state_ = ReflashState::Acquire;
  return true;
}

bool ReflashSession::start_file(firmware::FullImage image) {
  if (state_ != ReflashState::Idle) return false;
  write_plan_ = std::move(image);
  builtin_ = false;
  state_ = ReflashState::Acquire;
  return true;
}

bool ReflashSession::continue_run() {
  if (state_ != ReflashState::AwaitStart) return false;
  state_ = ReflashState::Identify;
  return true;
}

bool ReflashSession::confirm_downgrade() {
  if (state_ != ReflashState::AwaitDowngrade) return false;
  state_ = ReflashState::Proceed;
  return true;
}

void ReflashSession::reset() {
  if (device_) {
    door_.keep(std::move(*device_));  // a helper is parked, an in-process list destroyed, a mock dropped
    device_.reset();
  }
  write_plan_.reset();
  builtin_ = false;
  patch_level_ = firmware::kNoPatchLevel;
  character_ = kUnknownCharacter;
  std::vector<std::uint8_t>().swap(backup_);
  page_index_ = 0;
  stall_count_ = 0;
  state_ = ReflashState::Idle;
}

void ReflashSession::fail(Events& events, Kind kind) {
  events.push_back(event::Failed{ReflashError::of(kind)});
  reset();
}

void ReflashSession::fail_with_device_error(Events& events, const DeviceError& error) {
  using DK = DeviceError::Kind;
  Kind kind = Kind::NoHandheld;
  switch (error.kind) {
    case DK::NotFound: kind = Kind::NoHandheld; break;
    case DK::Multiple: kind = Kind::MultipleHandhelds; break;
    case DK::Blocked: kind = Kind::AccessBlocked; break;
    case DK::NotAuthorized: kind = Kind::PermissionNeeded; break;
    case DK::HelperFailedToStart: kind = Kind::HelperNotStarted; break;
    case DK::HelperPackagedIncorrectly: kind = Kind::HelperPackaging; break;
    case DK::Io: kind = Kind::NoHandheld; break;  // the door has logged its cause
  }
  fail(events, kind);
}

struct ReflashStates {
  using Handler = void (ReflashSession::*)(ReflashSession::Events&);
  using Row = common::StateRow<ReflashState, Handler>;
  using S = ReflashSession;

  // One row per state. Only Acquire, Connected and Proceed hand on within their step, and
  // AwaitHelper starts in a step of its own so that WaitingForPermission reaches the window
  // before the blocking helper start.
  static constexpr std::array<Row, kReflashStateCount> rows = {{
      // state                      name              handler             reply  ends   follows
      {ReflashState::Idle,           "Idle",           nullptr,            false, false, true},
      {ReflashState::Acquire,        "Acquire",        &S::acquire,        false, false, true},
      {ReflashState::AwaitHelper,    "AwaitHelper",    &S::await_helper,   false, true,  false},
      {ReflashState::Connected,      "Connected",      &S::connected,      false, false, true},
      {ReflashState::AwaitStart,     "AwaitStart",     nullptr,            false, false, true},
      {ReflashState::Identify,       "Identify",       &S::identify,       false, true,  true},
      {ReflashState::AwaitDowngrade, "AwaitDowngrade", nullptr,            false, false, true},
      {ReflashState::Proceed,        "Proceed",        &S::begin_backup,   false, false, true},
      {ReflashState::BackupRead,     "BackupRead",     &S::backup_read,    false, true,  true},
      {ReflashState::BackupSave,     "BackupSave",     &S::backup_save,    false, true,  true},
      {ReflashState::Write,          "Write",          &S::write,          false, true,  true},
      {ReflashState::Finish,         "Finish",         &S::finish,         false, true,  true},
  }};
  static_assert(common::rows_match_states(rows, kReflashStateCount), "one row per ReflashState, in order");
};

std::vector<ReflashEvent> ReflashSession::step() {
  Events events;
  common::run_state_step(
      ReflashStates::rows, [this] { return state_; }, [&](ReflashStates::Handler handler) { (this->*handler)(events); },
      kMaxHandlersPerStep);
  return events;
}

void ReflashSession::acquire(Events& events) {
  events.push_back(event::Progress{0.0f});
  const auto route = door_.announce(settings_.helper_preference, settings_.mock);
  if (route == pocklet_device::Route::DeviceHelper) {
    events.push_back(event::WaitingForPermission{});
    state_ = ReflashState::AwaitHelper;
    return;
  }
  if (settings_.mock) {
    device_.emplace(services_.mock_device());
    device_kind_ = DeviceKind::Mock;
    state_ = ReflashState::Connected;
    return;
  }
  open_device(events, route);
}

void ReflashSession::await_helper(Events& events) { open_device(events, pocklet_device::Route::DeviceHelper); }

void ReflashSession::connected(Events& events) {
  events.push_back(event::Connected{});
  events.push_back(event::Ready{});
  state_ = ReflashState::AwaitStart;
}

void ReflashSession::open_device(Events& events, pocklet_device::Route route) {
  auto backend = door_.open(route);
  if (!backend) return fail_with_device_error(events, backend.error());
  device_kind_ = backend->emulated() ? DeviceKind::Emulated : DeviceKind::Real;
  device_.emplace(std::move(*backend));
  state_ = ReflashState::Connected;
}

void ReflashSession::identify(Events& events) {
  if (!device_) return fail(events, Kind::ReadFailed);
  const auto header = device_->read_page(pocklet_flash::kHeaderPage);
  if (!header) {
    common::log::warn(kTarget, "reading firmware version failed: {}", page_access_error_display(header.error()));
    return fail(events, Kind::ReadFailed);
  }
  const std::uint8_t major = (*header)[pocklet_flash::kFirmwareMajorOffset];
  const std::uint8_t minor = (*header)[pocklet_flash::kFirmwareMinorOffset];
  const std::uint8_t unit = (*header)[pocklet_flash::kUnitIdOffset];
  const std::uint8_t character = unit < kUnknownCharacter ? unit : kUnknownCharacter;
  std::uint8_t patch_level = firmware::kNoPatchLevel;
  if (major == 1 && minor == 9) {
    const auto page8 = device_->read_page(firmware::kPatchPageNumbers[0]);
    if (!page8) {
      common::log::warn(kTarget, "reading the version-detect page failed: {}", page_access_error_display(page8.error()));
      return fail(events, Kind::ReadFailed);
    }
    patch_level = static_cast<std::uint8_t>(firmware::detect_patch_level(*page8));
  }
  common::log::info(kTarget, "handheld firmware {}, {}", pocklet_flash::firmware_version_text({major, minor}),
                    identification_text(character, patch_level));
  events.push_back(event::Identified{patch_level, character, major, minor});
  character_ = character;
  patch_level_ = patch_level;
  if (!builtin_) return begin_backup(events);  // a file never prompts
  decide_builtin(events);
}

bool ReflashSession::full_image_plan(std::uint8_t character) {
  if (character >= kUnknownCharacter) return false;
  auto image = firmware::builtin_firmware_image(character);
  if (!image) return false;
  write_plan_ = firmware::FullImage{std::move(*image)};
  return true;
}

bool ReflashSession::stand_in_refused(Events& events) {
  // The built-in images hold this suite's own firmware. A real handheld gets one only when it
  // already runs such an image (as the emulated handheld does when reached through the helper).
  if (device_kind_ != DeviceKind::Real) return false;
  const auto page0 = device_->read_page(0);
  if (!page0) {
    common::log::warn(kTarget, "reading the first flash page failed: {}", page_access_error_display(page0.error()));
    fail(events, Kind::ReadFailed);
    return true;
  }
  if (firmware::page0_is_stand_in(*page0)) return false;
  common::log::warn(kTarget,
                    "the built-in images are this suite's stand-in firmware; refusing to write one to a real handheld");
  fail(events, Kind::StandInRefused);
  return true;
}

void ReflashSession::decide_builtin(Events& events) {
  using firmware::PatchLevel;
  if (patch_level_ == static_cast<std::uint8_t>(PatchLevel::V1_09_04)) {
    events.push_back(event::AlreadyUpToDate{});
    return reset();
  }
  if (patch_level_ == static_cast<std::uint8_t>(PatchLevel::V1_09_03)) {
    if (stand_in_refused(events)) return;
    return begin_backup(events);  // the plan is settled after the backup
  }
  if (!full_image_plan(character_)) return fail(events, Kind::CharacterUnknown);
  if (stand_in_refused(events)) return;
  const auto& identified = std::get<event::Identified>(events.back());
  const unsigned version = identified.minor + 256u * identified.major;
  const bool ask = patch_level_ == static_cast<std::uint8_t>(PatchLevel::Other) || version >= 0x010A;
  if (!ask) return begin_backup(events);
  events.push_back(event::DowngradePrompt{patch_level_, identified.major, identified.minor});
  state_ = ReflashState::AwaitDowngrade;
}

void ReflashSession::begin_backup(Events& events) {
  std::vector<std::uint8_t> fresh;
  fresh.reserve(firmware::kFlashImageSize);
  backup_.swap(fresh);
  page_index_ = 0;
  events.push_back(event::BackingUp{});
  events.push_back(event::Progress{0.0f});
  state_ = ReflashState::BackupRead;
}

void ReflashSession::backup_read(Events& events) {
  if (!device_) return fail(events, Kind::ReadFailed);
  if (page_index_ < kFlashPages) {
    const auto page = device_->read_page(static_cast<std::uint16_t>(page_index_));
    if (!page) {
      common::log::warn(kTarget, "backup read of page {} failed: {}", page_index_,
                        page_access_error_display(page.error()));
      return fail(events, Kind::ReadFailed);
    }
    backup_.insert(backup_.end(), page->begin(), page->end());
    page_index_ = saturating_add(page_index_, 1);
  }
  events.push_back(event::Progress{std::min(static_cast<float>(page_index_) / 512.0f, 1.0f)});
  if (page_index_ >= kFlashPages) state_ = ReflashState::BackupSave;
}

void ReflashSession::backup_save(Events& events) {
  const auto saved = save_backup(services_.backups_folder(), backup_, services_.unix_seconds());
  if (!saved) {
    common::log::warn(kTarget, "saving flash backup failed: {}", saved.error());
    events.push_back(event::Failed{ReflashError{Kind::BackupFailed, saved.error(), 0}});
    return reset();
  }
  common::log::info(kTarget, "flash backup saved to {}", saved->string());
  events.push_back(event::BackupSaved{*saved});
  if (!write_plan_) {
    if (auto patch = firmware::minimal_patch(backup_)) {
      common::log::info(kTarget, "minimal 1.09.03 patch: {} of {} patch pages need writing", patch->size(),
                        firmware::kPatchPageNumbers.size());
      write_plan_ = firmware::PatchPages{std::move(*patch)};
    } else {
      common::log::warn(kTarget, "a patch page matches neither 1.09.03 nor {}; falling back to the full update",
                        firmware::kBuiltinFirmwareVersion);
      if (!full_image_plan(character_)) return fail(events, Kind::CharacterUnknown);
    }
  }
  std::vector<std::uint8_t>().swap(backup_);
  page_index_ = 0;
  stall_count_ = 0;
  const std::uint64_t total =
      std::holds_alternative<firmware::FullImage>(*write_plan_) ? kFlashPages
                                                                : std::get<firmware::PatchPages>(*write_plan_).pages.size();
  events.push_back(event::Writing{total});
  events.push_back(event::Progress{0.0f});
  state_ = ReflashState::Write;
}

void ReflashSession::write(Events& events) {
  if (!device_ || !write_plan_) return fail(events, Kind::WriteFailed);
  const auto* image = std::get_if<firmware::FullImage>(&*write_plan_);
  const auto* patch = std::get_if<firmware::PatchPages>(&*write_plan_);
  const std::uint64_t total = image ? kFlashPages : patch->pages.size();
  if (page_index_ < total) {
    std::uint16_t number;
    Page data;
    if (image) {
      number = static_cast<std::uint16_t>(page_index_);
      data = firmware::firmware_image_page(image->image, page_index_);
    } else {
      number = patch->pages[page_index_].page;
      data = *patch->pages[page_index_].data;
    }
    const auto started = services_.monotonic_now();
    const auto written = backend_write_page(*device_, number, data);
    const auto took = services_.monotonic_now() - started;
    if (!written) {
      common::log::warn(kTarget, "firmware write of page {} failed: {}", number,
                        page_access_error_display(written.error()));
      return fail(events, Kind::WriteFailed);
    }
    if (took > kStallThreshold) {
      if (stall_count_ < UINT32_MAX) ++stall_count_;
      if (stall_count_ >= kStallLimit) {
        common::log::warn(kTarget, "giving up after {} stalled page writes", stall_count_);
        return fail(events, Kind::WriteFailed);
      }
      page_index_ = page_index_ == 0 ? 0 : page_index_ - 1;
      common::log::warn(kTarget, "page {} took a long time to write; restarting from write {}", number, page_index_);
      services_.sleep(kStallPause);
    } else {
      page_index_ = saturating_add(page_index_, 1);
    }
  }
  const float fraction =
      total == 0 ? 1.0f : std::min(static_cast<float>(page_index_) / static_cast<float>(total), 1.0f);
  events.push_back(event::Progress{fraction});
  if (page_index_ >= total) state_ = ReflashState::Finish;
}

void ReflashSession::finish(Events& events) {
  const auto page0 = device_ ? device_->read_page(0)
                             : std::expected<Page, pocklet_device::PageAccessError>(
                                   std::unexpected(pocklet_device::PageAccessError::device(-1)));
  std::expected<void, pocklet_device::PageAccessError> written;
  if (page0) {
    Page zeroed = *page0;
    std::fill_n(zeroed.begin(), 4, 0);
    written = backend_write_page(*device_, 0, zeroed);
  }
  if (!page0 || !written) {
    common::log::warn(kTarget, "zeroing the first flash bytes failed: {}",
                      page_access_error_display(page0 ? written.error() : page0.error()));
    return fail(events, Kind::WriteFailed);
  }
  // The handheld settles the written pages when the series ends: only a confirmed end is Done.
  if (const auto ended = device_->finish_checked(); !ended) {
    common::log::warn(kTarget, "the handheld did not confirm the end of the write series: {}",
                      page_access_error_display(ended.error()));
    return fail(events, Kind::FinishUnconfirmed);
  }
  events.push_back(event::Progress{1.0f});
  events.push_back(event::Done{device_kind_ == DeviceKind::Emulated || device_->unit_is_emulator()});
  reset();
}

}  // namespace renewbox
