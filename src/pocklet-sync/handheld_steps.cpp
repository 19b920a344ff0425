#include "pocklet-sync/handheld_steps.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "pocklet-sync/kept_download.hpp"

namespace pocklet_sync::session {
namespace {

constexpr std::string_view kLog = "pocklet_sync::session";

using pocklet_device::DeviceError;

// Ends a failed write-back; disconnect_session keeps the download for the next run.
void save_failed(SyncSession& session, Events& events) {
  events.push_back(SyncEvent::SaveFailed{});
  disconnect_session(session);
}

// The character is read, and a kept download written: the run goes on to the server.
void character_ready(SyncSession& session, Events& events) {
  events.push_back(SyncEvent::HandheldProgress{100});
  events.push_back(SyncEvent::HandheldReadDone{});
  common::log::debug(kLog, "character read: unit {}", session.unit);
  if (auto version = session.cache->firmware_version()) {
    common::log::debug(kLog, "handheld firmware version {}", *version);
    events.push_back(SyncEvent::CharacterInfo{session.unit, version->major, version->minor});
  }
  enter(session, SyncState::HandheldRead);
}

// A kept download that can never be written to this handheld is renamed aside, so no later
// Play meets it again, and the window is told once.
void set_kept_download_aside(const std::filesystem::path& file, std::string_view reason, Events& events) {
  auto moved = kept_download::set_aside(file);
  if (!moved) {
    common::log::error(kLog, "the download kept in {} is not written ({}), and it cannot be moved aside: {}",
                       file.string(), reason, moved.error());
    events.push_back(SyncEvent::KeptDownloadSetAside{std::string(reason), {}});
    return;
  }
  common::log::warn(kLog, "the download kept in {} is not written ({}); it is moved to {}", file.string(), reason,
                    moved->string());
  events.push_back(SyncEvent::KeptDownloadSetAside{std::string(reason), moved->string()});
}

// Starts writing the download an earlier run kept for this handheld, when the handheld still
// holds the character that run uploaded (or that character with part of the download
// written). False when there is nothing to write.
bool start_writing_kept_download(SyncSession& session, Events& events) {
  // A download an earlier version kept names no handheld, and two handhelds can hold the same
  // character: it is never written, but moved aside once so the window can say where it is.
  const auto unnamed = kept_download::unnamed_file_path();
  if (std::error_code ec; std::filesystem::symlink_status(unnamed, ec).type() != std::filesystem::file_type::not_found) {
    set_kept_download_aside(unnamed, "an earlier version kept it without noting which handheld it is for", events);
  }
  const auto file = kept_download::file_path(session.handheld_unit);
  auto kept = kept_download::load(file);
  if (!kept) {
    set_kept_download_aside(file, "its file cannot be used (" + kept.error() + ")", events);
    return false;
  }
  if (!*kept) return false;
  if ((*kept)->unit != session.handheld_unit) {
    // Left for its own handheld.
    common::log::info(kLog, "the download kept in {} is for another handheld", file.string());
    return false;
  }
  if (!kept_download::handheld_holds_upload(session.record, **kept)) {
    set_kept_download_aside(file, "the character on the handheld has changed since it was uploaded", events);
    return false;
  }
  common::log::info(kLog, "writing the download kept in {} to the handheld", file.string());
  session.record = (*kept)->downloaded;
  session.writing_kept_download = true;
  session.save_step = SaveStep{SaveStep::Kind::Prepare, {}, 0};
  enter(session, SyncState::SaveToHandheld);
  return true;
}

// The kept download is on the handheld: its file goes, and the run carries on with the
// character as the handheld now holds it.
void kept_download_written(SyncSession& session, Events& events) {
  session.writing_kept_download = false;
  const auto file = kept_download::file_path(session.handheld_unit);
  if (auto forgotten = kept_download::forget(file); !forgotten) {
    common::log::warn(kLog, "the kept download is on the handheld, but its file stays: {}", forgotten.error());
  }
  common::log::info(kLog, "the download kept in {} is written to the handheld", file.string());
  auto record = pocklet_flash::character_read_from_cache(*session.cache);
  if (!record) {
    common::log::warn(kLog, "reading the character failed: {}", pocklet_flash::character_error_message(record.error()));
    events.push_back(SyncEvent::ReadFailed{});
    disconnect_session(session);
    return;
  }
  session.record = *record;
  session.uploaded = *record;
  character_ready(session, events);
}

// A kept download that the handheld's character refuses can never be written: its file is
// set aside, and the run carries on with the character the handheld holds.
void kept_download_refused(SyncSession& session, Events& events) {
  set_kept_download_aside(kept_download::file_path(session.handheld_unit), "the handheld refuses the character",
                          events);
  session.writing_kept_download = false;
  session.save_step = SaveStep{};
  session.record = session.uploaded;
  character_ready(session, events);
}

// Keeps this run's download before any page of it is written: a run that ends in the middle
// of the write-back, however it ends, leaves it for the next Play. A download that cannot be
// kept is still written.
void keep_download_before_writing(SyncSession& session) {
  const auto file = kept_download::file_path(session.handheld_unit);
  if (auto saved = kept_download::save(file, {session.handheld_unit, session.uploaded, session.record}); !saved) {
    common::log::error(kLog, "the downloaded character cannot be kept while it is written to the handheld: {}",
                       saved.error());
    return;
  }
  common::log::debug(kLog, "the downloaded character is kept in {} until the handheld has it", file.string());
  session.download_kept = true;
}

void save_prepare(SyncSession& session, Events& events) {
  events.push_back(SyncEvent::SavingHandheld{});
  events.push_back(SyncEvent::HandheldProgress{0});
  if (!session.cache) {
    common::log::warn(kLog, "saving the character failed: the handheld is not open");
    save_failed(session, events);
    return;
  }
  if (auto written = pocklet_flash::character_write_to_cache(*session.cache, session.record); !written) {
    common::log::warn(kLog, "prepare save failed: {}", pocklet_flash::character_error_message(written.error()));
    if (written.error().kind != pocklet_flash::CharacterError::Kind::Flash) {
      // The record itself is refused, so no later run could write it either: it is not kept.
      if (session.writing_kept_download) {
        kept_download_refused(session, events);
        return;
      }
      session.save_step = SaveStep{};
    }
    save_failed(session, events);
    return;
  }
  auto pages = session.cache->collect_dirty_pages();
  common::log::debug(kLog, "writing the character back: {} changed pages", pages.size());
  if (!pages.empty() && !session.writing_kept_download) keep_download_before_writing(session);
  if (pages.empty()) {
    session.save_step = SaveStep{SaveStep::Kind::Finish, {}, 0};
  } else {
    session.save_step = SaveStep{SaveStep::Kind::Commit, std::move(pages), 0};
  }
}

void save_commit(SyncSession& session, Events& events) {
  if (!session.cache) {
    common::log::warn(kLog, "saving the character failed: the handheld is not open");
    save_failed(session, events);
    return;
  }
  auto& step = session.save_step;
  const std::uint16_t page = step.pages[step.next];
  if (auto committed = session.cache->commit_page(page); !committed) {
    common::log::warn(kLog, "commit page {} failed: {}", pocklet_flash::PageIndex{page},
                      pocklet_flash::cache_error_message(committed.error()));
    save_failed(session, events);
    return;
  }
  const std::size_t done = step.next + 1;
  const std::size_t count = step.pages.size();
  common::log::debug(kLog, "page {} written ({} of {})", pocklet_flash::PageIndex{page}, done, count);
  events.push_back(SyncEvent::HandheldProgress{static_cast<std::uint8_t>(std::min<std::size_t>(done * 100 / count, 100))});
  if (done == count) {
    session.save_step = SaveStep{SaveStep::Kind::Finish, {}, 0};
  } else {
    step.next = done;
  }
}

void save_finish(SyncSession& session, Events& events) {
  if (session.cache) {
    // The handheld settles the written pages when the series ends; a failure here means the
    // character may not be stored, so it is not reported as a finished save.
    if (auto finished = session.cache->backend().finish_checked(); !finished) {
      common::log::warn(kLog, "finishing the write series failed (code {})", finished.error().code);
      save_failed(session, events);
      return;
    }
  }
  session.save_step = SaveStep{};
  if (session.writing_kept_download) {
    kept_download_written(session, events);
    return;
  }
  if (session.download_kept) {
    const auto file = kept_download::file_path(session.handheld_unit);
    if (auto forgotten = kept_download::forget(file); !forgotten) {
      common::log::warn(kLog, "the character is on the handheld, but its kept copy stays: {}", forgotten.error());
    }
    session.download_kept = false;
  }
  common::log::info(kLog, "save complete");
  events.push_back(SyncEvent::HandheldProgress{100});
  events.push_back(SyncEvent::SaveComplete{});
  enter(session, SyncState::Done);
  disconnect_session(session);
}

void open_handheld(SyncSession& session, Events& events, pocklet_device::Route route) {
  auto backend = session.door.open(route);
  if (!backend) {
    report_device_error(session, events, backend.error());
    return;
  }
  session.backend = std::move(*backend);
  enter(session, SyncState::HandheldAcquired);
}

}  // namespace

void report_device_error(SyncSession& session, Events& events, const DeviceError& error) {
  // The door has logged an I/O error's cause; it counts as no handheld for the user.
  switch (error.kind) {
    case DeviceError::Kind::Io:
    case DeviceError::Kind::NotFound: events.push_back(SyncEvent::NoHandheld{}); break;
    case DeviceError::Kind::Multiple: events.push_back(SyncEvent::MultipleHandhelds{}); break;
    case DeviceError::Kind::Blocked: events.push_back(SyncEvent::HandheldBlocked{}); break;
    case DeviceError::Kind::NotAuthorized: events.push_back(SyncEvent::AccessNotAuthorized{}); break;
    case DeviceError::Kind::HelperFailedToStart:
      // Where no prompt could arm the helper, the window says why and what to run instead.
      events.push_back(error.arming ? SyncEvent::HelperFailedToStart{error.arming->cause, error.arming->by_hand}
                                    : SyncEvent::HelperFailedToStart{});
      break;
    case DeviceError::Kind::HelperPackagedIncorrectly:
      events.push_back(SyncEvent::HelperPackagedIncorrectly{});
      break;
  }
  if (error.kind != DeviceError::Kind::Io) {
    common::log::warn(kLog, "handheld not available: {}", pocklet_device::device_error_message(error));
  }
  disconnect_session(session);
}

void handle_acquire_handheld(SyncSession& session, Events& events) {
  events.push_back(SyncEvent::HandheldProgress{0});
  events.push_back(SyncEvent::ServerProgress{0});
  if (session.door.announce(session.settings.helper_preference) == pocklet_device::Route::DeviceHelper) {
    events.push_back(SyncEvent::WaitingForPermission{});
    enter(session, SyncState::OpenHelper);
    return;
  }
  open_handheld(session, events, pocklet_device::Route::InProcess);
}

void handle_open_helper(SyncSession& session, Events& events) {
  open_handheld(session, events, pocklet_device::Route::DeviceHelper);
}

void handle_handheld_acquired(SyncSession& session, Events& events) {
  events.push_back(SyncEvent::HandheldConnected{});
  events.push_back(SyncEvent::ConfirmAttached{});
  enter(session, SyncState::AwaitContinue);
}

void handle_read_handheld(SyncSession& session, Events& events) {
  events.push_back(SyncEvent::ReadingHandheld{});
  events.push_back(SyncEvent::HandheldProgress{0});
  if (!session.backend) {
    common::log::warn(kLog, "reading the character failed: the handheld is not open");
    events.push_back(SyncEvent::ReadFailed{});
    disconnect_session(session);
    return;
  }
  common::log::debug(kLog, "reading the character from the handheld");
  pocklet_flash::FlashCache cache(std::move(*session.backend));
  session.backend.reset();
  auto record = pocklet_flash::character_read_from_cache(cache);
  if (!record) {
    const auto& error = record.error();
    if (error.kind == pocklet_flash::CharacterError::Kind::UnsupportedFirmware) {
      common::log::warn(kLog, "unsupported firmware version {}", error.version);
      if (error.version.major < 2) {
        events.push_back(SyncEvent::FirmwareTooOld{error.version.major, error.version.minor});
      } else {
        events.push_back(SyncEvent::FirmwareTooNew{error.version.major, error.version.minor});
      }
    } else {
      common::log::warn(kLog, "reading the character failed: {}", pocklet_flash::character_error_message(error));
      events.push_back(SyncEvent::ReadFailed{});
    }
    disconnect_session(session);
    return;  // the new cache goes with its backend; a helper connection is closed, not parked
  }
  session.record = *record;
  session.uploaded = *record;
  session.unit = pocklet_flash::record_unit_id(session.record);
  session.handheld_unit = cache.backend().unit();
  session.cache.reset();
  session.cache = std::move(cache);
  if (start_writing_kept_download(session, events)) return;
  character_ready(session, events);
}

void keep_unsaved_download(SyncSession& session) {
  const auto file = kept_download::file_path(session.handheld_unit);
  if (session.writing_kept_download) {
    common::log::warn(kLog, "the download kept in {} was not written to the handheld; it stays there for the next Play",
                      file.string());
    return;
  }
  if (session.download_kept) {
    common::log::warn(kLog, "the downloaded character was not written to the handheld; it is kept in {} and written "
                      "at the next Play", file.string());
    return;
  }
  if (auto saved = kept_download::save(file, {session.handheld_unit, session.uploaded, session.record}); !saved) {
    common::log::error(kLog, "the downloaded character was not written to the handheld and cannot be kept: {}",
                       saved.error());
    return;
  }
  common::log::warn(kLog, "the downloaded character was not written to the handheld; it is kept in {} and written at "
                    "the next Play", file.string());
}

void handle_save_to_handheld(SyncSession& session, Events& events) {
  switch (session.save_step.kind) {
    case SaveStep::Kind::None:
      common::log::warn(kLog, "do_saving_handheld called with no save step");
      events.push_back(SyncEvent::SaveFailed{});
      disconnect_session(session);
      return;
    case SaveStep::Kind::Prepare: save_prepare(session, events); return;
    case SaveStep::Kind::Commit: save_commit(session, events); return;
    case SaveStep::Kind::Finish: save_finish(session, events); return;
  }
}

}  // namespace pocklet_sync::session
