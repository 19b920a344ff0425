// Programs started from a scratch install tree of stub scripts that record their working
// folder, arguments and environment, then wait to be released and exit with status 7.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "game-launcher/client_launch.hpp"
#include "game-launcher/programs.hpp"
#include "scratch/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using game_launcher::ChildRegistry;
using game_launcher::UpdateStateKind;
using pocklet_test::ScopedEnv;
using pocklet_test::ScratchDir;

// Records "<working folder>\n<argument count>\n<STUB_MARK>\n" in $STUB_RECORDS/<name>-<pid>,
// then exits with 7 once $STUB_RECORDS/release-<pid> exists.
constexpr const char* kStub = R"(#!/bin/sh
out="$STUB_RECORDS/$(basename "$0")-$$"
{ pwd -P; echo "$#"; echo "$STUB_MARK"; } > "$out.tmp" && mv "$out.tmp" "$out"
while [ ! -e "$STUB_RECORDS/release-$$" ]; do sleep 0.05; done
exit 7
)";

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits up to a minute for the condition, checking every 20 ms.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ProgramLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(records());
    env_.set("STUB_RECORDS", records().string());
    env_.set("STUB_MARK", "inherited");
    for (const auto& entry : game_launcher::program_table()) install_stub(root() / entry.folder / entry.id);
  }
  void TearDown() override {
    // Release every stub still waiting and collect it.
    auto locked = game_launcher::registry_lock(registry_);
    for (auto& [key, children] : locked.map) {
      for (auto& child : children) {
        if (!child.collected) {
          ::kill(child.pid, SIGKILL);
          ::waitpid(child.pid, nullptr, 0);
        }
      }
    }
  }

  void install_stub(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << kStub;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  fs::path root() const { return scratch_ / "tree"; }
  fs::path records() const { return scratch_ / "records"; }
  fs::path record_of(std::string_view id, pid_t pid) const {
    return records() / (std::string(id) + "-" + std::to_string(pid));
  }
  void release(pid_t pid) { std::ofstream(records() / ("release-" + std::to_string(pid))) << ""; }

  ScratchDir scratch_{"gl-programs"};
  ScopedEnv env_;
  ChildRegistry registry_;
};

TEST_F(ProgramLaunch, EachProgramStartsInItsFolderWithNoArgumentsAndIsRegistered) {
  for (const auto& entry : game_launcher::program_table()) {
    SCOPED_TRACE(std::string(entry.id));
    auto pid = game_launcher::launch_program(UpdateStateKind::UpToDate, root(), registry_, entry.folder, entry.id,
                                             entry.registry_key, entry.display_name);
    ASSERT_TRUE(pid) << pid.error();
    const fs::path record = record_of(entry.id, *pid);
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(read_all(record), (root() / entry.folder).string() + "\n0\ninherited\n");
    EXPECT_TRUE(game_launcher::registry_has_child(registry_, std::string(entry.registry_key), *pid));
  }
  // The client and the sync program share one key.
  EXPECT_EQ(game_launcher::registry_lock(registry_).map.at("client-glimvale").size(), 2u);
}

TEST_F(ProgramLaunch, RelativeInstallRootStillFindsTheExecutable) {
  const fs::path was = fs::current_path();
  fs::current_path(scratch_.path());
  auto pid = game_launcher::launch_program(UpdateStateKind::Offline, "tree", registry_, "Vrel2", "vrel2", "vrel2",
                                           "vrel2");
  fs::current_path(was);
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(record_of("vrel2", *pid)); }));
  EXPECT_EQ(read_all(record_of("vrel2", *pid)), (root() / "Vrel2").string() + "\n0\ninherited\n");
}

TEST_F(ProgramLaunch, GateRefusesWhileTheCheckRunsOrRepairIsNeeded) {
  struct Case {
    UpdateStateKind state;
    bool allowed;
  };
  const Case cases[] = {
      {UpdateStateKind::Checking, false}, {UpdateStateKind::Downloading, false},
      {UpdateStateKind::Verifying, false}, {UpdateStateKind::Installing, false},
      {UpdateStateKind::RepairNeeded, false}, {UpdateStateKind::UpToDate, true},
      {UpdateStateKind::Updated, true}, {UpdateStateKind::Offline, true},
      {UpdateStateKind::Failed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    auto gate = game_launcher::launch_gate(c.state, "/tmp/tree", "Update");
    if (c.allowed) {
      EXPECT_EQ(gate, fs::path("/tmp/tree/Update"));
    } else {
      ASSERT_FALSE(gate);
      EXPECT_EQ(gate.error(), "Finish the installation check or repair before launching applications.");
      auto refused = game_launcher::launch_program(c.state, root(), registry_, "Update", "renewbox", "renewbox",
                                                   "Renewbox");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), gate.error());
    }
  }
  EXPECT_TRUE(game_launcher::registry_lock(registry_).map.empty());
  EXPECT_TRUE(fs::is_empty(records()));
}

TEST_F(ProgramLaunch, AnExecutableThatCannotStartGivesTheMessageAndRegistersNothing) {
  fs::remove(root() / "Update" / "renewbox");
  std::ofstream(root() / "Vrel2" / "vrel2", std::ios::trunc) << "not a program\n";
  fs::permissions(root() / "Vrel2" / "vrel2", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* folder;
    const char* id;
    const char* display;
    const char* error;
  };
  const Case cases[] = {
      {"Update", "renewbox", "Renewbox", "No such file or directory"},
      {"Vrel2", "vrel2", "vrel2", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto failed = game_launcher::launch_program(UpdateStateKind::UpToDate, root(), registry_, c.folder, c.id, c.id,
                                                c.display);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::string("Could not start ") + c.display + ".\n\n" +
                                  (root() / c.folder / c.id).string() + "\n\n" + c.error);
  }
  EXPECT_TRUE(game_launcher::registry_lock(registry_).map.empty());
}

TEST_F(ProgramLaunch, EndedChildrenAreReapedInOrderAndTheWatchFollowsTheLastStart) {
  auto start = [&] {
    return game_launcher::launch_program(UpdateStateKind::UpToDate, root(), registry_, "Glimvale", "browser",
                                         "client-glimvale", "Glimvale")
        .value();
  };
  const pid_t first = start();
  const pid_t second = start();
  const pid_t other = game_launcher::launch_program(UpdateStateKind::UpToDate, root(), registry_, "Vrel2", "vrel2",
                                                    "vrel2", "vrel2")
                          .value();

  release(first);
  ASSERT_TRUE(eventually([&] {
    game_launcher::reap_registry(registry_);
    return !game_launcher::registry_has_child(registry_, "client-glimvale", first);
  }));
  EXPECT_TRUE(game_launcher::registry_has_child(registry_, "client-glimvale", second));
  EXPECT_TRUE(game_launcher::registry_has_child(registry_, "vrel2", other));
  EXPECT_EQ(::kill(first, 0), -1) << "the ended child is left as a zombie";

  release(second);
  ASSERT_TRUE(eventually([&] {
    game_launcher::reap_registry(registry_);
    return !game_launcher::registry_has_child(registry_, "client-glimvale", second);
  }));
  const auto locked = game_launcher::registry_lock(registry_);
  EXPECT_FALSE(locked.map.contains("client-glimvale"));
  EXPECT_TRUE(locked.map.contains("vrel2"));
}

TEST_F(ProgramLaunch, ReapingCollectsTheStatusOnceAndKeepsWhatItCannotAsk) {
  const pid_t pid = game_launcher::launch_program(UpdateStateKind::UpToDate, root(), registry_, "Update", "renewbox",
                                                  "renewbox", "Renewbox")
                        .value();
  game_launcher::ChildRecord record{pid};
  EXPECT_TRUE(game_launcher::reap_children(record));
  release(pid);
  ASSERT_TRUE(eventually([&] { return !game_launcher::reap_children(record); }));
  EXPECT_TRUE(record.collected);
  EXPECT_TRUE(WIFEXITED(record.status));
  EXPECT_EQ(WEXITSTATUS(record.status), 7);
  EXPECT_FALSE(game_launcher::reap_children(record));
  game_launcher::registry_lock(registry_).map.clear();

  // A process that is not our child cannot be asked: it stays registered.
  game_launcher::spawn_registered_child(registry_, "stranger", {::getppid()});
  game_launcher::reap_registry(registry_);
  EXPECT_TRUE(game_launcher::registry_has_child(registry_, "stranger", ::getppid()));
  game_launcher::registry_lock(registry_).map.clear();
}

TEST_F(ProgramLaunch, ClientCardStartsByTheSwitchAndTheWatchFollowsItsLastStart) {
  auto lumenreach = game_launcher::launch_client(game_launcher::GameClient::Lumenreach, false,
                                                 UpdateStateKind::UpToDate, root(), registry_);
  ASSERT_FALSE(lumenreach);
  EXPECT_EQ(lumenreach.error(), "Lumenreach is only available on Windows.");
  auto refused = game_launcher::launch_client(game_launcher::GameClient::Glimvale, false,
                                              UpdateStateKind::RepairNeeded, root(), registry_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), game_launcher::kLaunchRefused);

  auto sync = game_launcher::launch_client(game_launcher::GameClient::Glimvale, true, UpdateStateKind::Offline,
                                           root(), registry_);
  ASSERT_TRUE(sync) << sync.error();
  EXPECT_EQ(sync->key, "client-glimvale");
  ASSERT_TRUE(eventually([&] { return fs::exists(record_of("pocklet-sync", sync->pid)); }));

  std::optional<game_launcher::LaunchWatch> watch;
  auto client = game_launcher::launch_client(game_launcher::GameClient::Glimvale, false, UpdateStateKind::Offline,
                                             root(), registry_);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(record_of("browser", client->pid)); }));
  watch = *client;

  // The first start's exit leaves the watch on the second.
  release(sync->pid);
  ASSERT_TRUE(eventually([&] {
    EXPECT_FALSE(game_launcher::poll_children(registry_, watch));
    return !game_launcher::registry_has_child(registry_, "client-glimvale", sync->pid);
  }));
  ASSERT_TRUE(watch);

  release(client->pid);
  ASSERT_TRUE(eventually([&] { return game_launcher::poll_children(registry_, watch); }));
  EXPECT_FALSE(watch);
  EXPECT_FALSE(game_launcher::poll_children(registry_, watch));
  EXPECT_TRUE(game_launcher::registry_lock(registry_).map.empty());
}

}  // namespace
