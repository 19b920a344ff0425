// The Friends dialog drawn headless with the real fonts and driven by the pointer and the
// keyboard: the texts of each link state, the mode tabs, the friend-code row, the relay line,
// the nearby list (refreshed at most every 1.5 s, linking the clicked row); and the advert folder read from real files, with names shown cut and without
// control characters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/friends_panel.hpp"
#include "screen_harness.hpp"
#include "scratch/scratch.hpp"

namespace {

using namespace desktop;
using namespace std::chrono_literals;
using desktop_test::ScreenHarness;
namespace fs = std::filesystem;

// Tests set view.now from this fixed start by hand, so the 1.5 s limit on reading the nearby list
// is checked to the millisecond without sleeping.
const auto kT0 = std::chrono::steady_clock::time_point{} + 1000s;

// The status as the window reads it from the link thread's shared record.
IrStatusView connected(std::string_view code = "ABC234") {
  core::IrLinkStatus status;
  // The copy below has no bounds check, so a code may have at most six characters; a shorter one
  // leaves zero bytes at the end.
  std::array<std::uint8_t, 6> bytes{};
  std::copy(code.begin(), code.end(), bytes.begin());
  status.friend_code = core::pack_friend_code(bytes);
  status.has_code = true;
  return read_ir_status(status);
}

// The panel alone in a plain window; the texts it drew and the actions of the last frame.
struct PanelScene {
  ScreenHarness h{{480, 700}};
  FriendsView view;
  FriendsState state;
  std::vector<FriendsAction> actions;
  std::string texts;
  ImGuiWindow* window = nullptr;
  int scans = 0;
  std::vector<IrAdvert> adverts;

  PanelScene() {
    view.relay = "relay.example:5885";
    view.now = kT0;
    // Counts the panel's reads of the advert list and returns a copy of adverts, so a test can
    // change the list between frames and see when the panel picks it up.
    view.scan = [this] {
      ++scans;
      return adverts;
    };
  }
  // Kept as a callable because the harness redraws the same panel itself while it clicks and
  // types.
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##scene", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    window = ImGui::GetCurrentWindow();
    // Logging must start before the panel draws, and the buffer must be copied before LogFinish,
    // which clears it.
    ImGui::LogToBuffer();
    actions = friends_panel_ui(h.ctx(), view, state);
    texts = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
  };
  void frame() { h.frame(draw); }
  bool shows(std::string_view text) const { return texts.find(text) != std::string::npos; }

  // The id a control of the panel gets from its label (rows of the nearby list by index).
  ImGuiID id(const char* label, int row = -1) const {
    // Repeats ImGui's own id hashing: the window's root id is the seed, a row index is hashed in
    // as PushID(int) would do, then the label. Rows that share the label "Link" thus get different
    // ids. It needs window, which stays null until the first frame is drawn.
    ImGuiID seed = window->IDStack.back();
    if (row >= 0) seed = ImHashData(&row, sizeof row, seed);
    return ImHashStr(label, 0, seed);
  }
  // Where the pointer hovers the control, found by moving the pointer over the panel.
  std::optional<ImVec2> find(ImGuiID wanted) {
    // Sweeps a grid 8 pixels wide and 6 high, so a control smaller than one step can be missed.
    // Each step draws a whole frame, which replaces texts and actions and may call view.scan if
    // view.now has moved on far enough.
    for (float y = 4; y < 640; y += 6)
      for (float x = 4; x < 440; x += 8) {
        ImGui::GetIO().MousePos = {x, y};
        frame();
        if (GImGui->HoveredId == wanted) return ImVec2{x, y};
      }
    return std::nullopt;
  }
  // Where the pointer turns into the pointing hand (the relay line).
  std::optional<ImVec2> find_hand() {
    // Only the column at x = 40 is tried, so the line looked for must reach under it.
    for (float y = 4; y < 640; y += 4) {
      ImGui::GetIO().MousePos = {40, y};
      frame();
      if (ImGui::GetMouseCursor() == ImGuiMouseCursor_Hand) return ImVec2{40, y};
    }
    return std::nullopt;
  }
  // Returns false when the control was not found, in which case no click happens; callers assert
  // on the result so that a missing control is not mistaken for one that did nothing.
  bool click(const char* label, int row = -1) {
    auto at = find(id(label, row));
    if (!at) return false;
    h.click(*at, draw);
    return true;
  }
  template <class T>
  std::vector<T> sent() const {
    // Unwraps two nested variants: the action must be a Send and its command must be a T. Anything
    // else is skipped, and the order of the matches is kept.
    std::vector<T> out;
    for (const auto& a : actions)
      if (auto* send = std::get_if<friends_action::Send>(&a))
        if (auto* c = std::get_if<T>(&send->command)) out.push_back(*c);
    return out;
  }
};

// One row of the table below: the inputs of a single frame, the texts that must appear in it
// (shown) and those that must not (hidden).
struct TextCase {
  const char* name;
  IrMode mode;
  bool running;
  bool link_ready;
  IrStatusView status;
  std::optional<std::string> linked_name;
  std::string relay;
  std::vector<std::string> shown;
  std::vector<std::string> hidden;
};

TEST(FriendsPanel, EachLinkStateShowsItsTexts) {
  // With linked left false, link_attempt tells the other two states apart: the cases below expect
  // 1 to read as "Linking with" and 2 as "Couldn't link".
  IrStatusView linked;
  linked.linked = true;
  IrStatusView linking;
  linking.link_attempt = 1;
  IrStatusView failed;
  failed.link_attempt = 2;
  IrStatusView paired = connected();
  paired.linked = true;
  const std::string relay = "relay.example:5885";
  const std::string once = "Once linked, take both Pocklet to their wireless/IR feature";
  // Edge cases among these: a relay of only spaces counts as none, and a code with characters
  // outside the alphabet ("ABC10O") still shows "Connected" but no code box.
  const TextCase cases[] = {
      {"local, nothing running", IrMode::Local, false, false, {}, {}, relay,
       {"Friends", "Play and trade over IR, with another window on this computer, or online.", "This computer",
        "Online", "Start playing a save to link up."},
       {once, "Relay:"}},
      {"online, nothing running", IrMode::Online, false, false, {}, {}, relay,
       {"Start playing a save to go online.", "Relay: relay.example:5885"}, {once}},
      {"online, blank relay", IrMode::Online, true, true, {}, {}, "   ",
       {"No relay server is set. Enter the address of an vrel2 relay to get a friend code.", "Relay: none", once},
       {"Connecting"}},
      {"online, link not ready", IrMode::Online, true, false, {}, {}, relay, {"Setting up\xE2\x80\xA6"}, {"Connecting"}},
      {"online, connecting", IrMode::Online, true, true, {}, {}, relay,
       {"Connecting to relay.example:5885\xE2\x80\xA6"}, {"YOUR CODE", "Join a friend"}},
      {"online, connected with a code", IrMode::Online, true, true, connected(), {}, relay,
       {"Connected", "YOUR CODE", "ABC234", "Copy", "Join a friend", "Join"}, {"Leave the pairing"}},
      {"online, a code outside the alphabet", IrMode::Online, true, true, connected("ABC10O"), {}, relay,
       {"Connected", "Join a friend"}, {"YOUR CODE"}},
      {"online, paired", IrMode::Online, true, true, paired, {}, relay,
       {"Paired with a friend", "YOUR CODE", "Leave the pairing"}, {"Join a friend"}},
      {"local, link not ready", IrMode::Local, true, false, {}, {}, relay, {"Setting up\xE2\x80\xA6", once}, {"Visible"}},
      {"local, linked by the other window", IrMode::Local, true, true, linked, {}, relay,
       {"Linked with a nearby player", "Unlink"}, {"Visible", "Relay:"}},
      {"local, linked by this one", IrMode::Local, true, true, linked, "Desk", relay, {"Linked with Desk"}, {}},
      {"local, linking", IrMode::Local, true, true, linking, "Desk", relay, {"Linking with Desk\xE2\x80\xA6"},
       {"Visible"}},
      {"local, failed", IrMode::Local, true, true, failed, {}, relay,
       {"Visible to other Vrel2 windows on this computer",
        "Couldn't link with the other window. It may have closed, or already be linked with someone else.",
        "No other window found. Open Vrel2 again, start a save, and it will appear here."},
       {}},
  };
  for (const TextCase& c : cases) {
    // A new scene per case, so no panel state carries over from the case before.
    PanelScene s;
    s.view.mode = c.mode;
    s.view.running = c.running;
    s.view.link_ready = c.link_ready;
    s.view.status = c.status;
    s.view.relay = c.relay;
    s.state.linked_name = c.linked_name;
    s.frame();
    for (const auto& t : c.shown) EXPECT_TRUE(s.shows(t)) << c.name << ": missing \"" << t << "\" in\n" << s.texts;
    for (const auto& t : c.hidden) EXPECT_FALSE(s.shows(t)) << c.name << ": unexpected \"" << t << "\"";
    // Drawing alone, with no input, must ask for nothing in any state.
    EXPECT_TRUE(s.actions.empty()) << c.name;
  }
}

TEST(FriendsPanel, TabsAskOnlyForTheOtherMode) {
  PanelScene s;
  s.frame();
  ASSERT_TRUE(s.click("This computer"));
  EXPECT_TRUE(s.actions.empty()) << "the selected tab does nothing";
  ASSERT_TRUE(s.click("Online"));
  ASSERT_EQ(s.actions.size(), 1u);
  EXPECT_EQ(std::get<friends_action::SetMode>(s.actions[0]).mode, IrMode::Online);
  // The panel only asks for a mode and leaves view.mode as it was, so the test applies the change
  // itself, as the panel's caller has to, before trying the other tab.
  s.view.mode = IrMode::Online;
  ASSERT_TRUE(s.click("This computer"));
  ASSERT_EQ(s.actions.size(), 1u);
  EXPECT_EQ(std::get<friends_action::SetMode>(s.actions[0]).mode, IrMode::Local);
}

TEST(FriendsPanel, TheirCodeIsShownInUpperCaseAndJoinsOnlyWhenValid) {
  struct Case {
    const char* typed;
    const char* shown;
    bool valid;
  } cases[] = {
      {"abc234", "ABC234", true},  {"xyZ789", "XYZ789", true}, {"abc23", "ABC23", false},
      {"abc23i", "ABC23I", false}, {"abc23o", "ABC23O", false}, {"abc2345", "ABC234", true},
  };
  for (const Case& c : cases) {
    PanelScene s;
    s.view.mode = IrMode::Online;
    s.view.running = s.view.link_ready = true;
    s.view.status = connected();
    s.frame();
    // The click gives the field the keyboard focus, which the typing that follows needs.
    ASSERT_TRUE(s.click("##their-code")) << c.typed;
    s.h.type(c.typed, s.draw);
    s.frame();
    EXPECT_EQ(s.state.code_input, c.shown);
    // Join must be found for a valid code. For an invalid one it does not matter whether the
    // pointer finds the disabled button, only that no command comes out.
    ASSERT_TRUE(s.click("Join") || !c.valid) << c.typed;
    const auto joins = s.sent<core::ir_command::Join>();
    if (c.valid) {
      ASSERT_EQ(joins.size(), 1u) << c.typed;
      EXPECT_EQ(std::string(joins[0].code.begin(), joins[0].code.end()), c.shown);
      EXPECT_EQ(s.state.code_input, "") << "the field empties after Join";
    } else {
      EXPECT_TRUE(joins.empty()) << c.typed << ": Join stays disabled";
      EXPECT_EQ(s.state.code_input, c.shown);
    }
  }
}

TEST(FriendsPanel, TheRelayLineOpensTheEditorAndSavesTheAddressTrimmed) {
  PanelScene s;
  s.view.mode = IrMode::Online;  // no save running: the relay can still be changed
  s.frame();
  const auto line = s.find_hand();
  ASSERT_TRUE(line) << "the relay line shows the pointing hand";
  s.h.click(*line, s.draw);
  // An engaged relay_edit means the editor is open, and it starts with the current address; an
  // empty optional means the read-only line is shown.
  ASSERT_EQ(s.state.relay_edit, std::optional<std::string>("relay.example:5885"));
  // Written straight into the edit buffer, with spaces in front and a space and tab behind, to
  // check that Save trims both ends.
  s.state.relay_edit = "  relay.lan:7000 \t";
  ASSERT_TRUE(s.click("Save"));
  ASSERT_EQ(s.actions.size(), 1u);
  EXPECT_EQ(std::get<friends_action::SaveRelay>(s.actions[0]).relay, "relay.lan:7000");
  EXPECT_FALSE(s.state.relay_edit) << "the line is read-only again";
}

TEST(FriendsPanel, NearbyListIsReadEvery1500MsAndLinksTheClickedRow) {
  PanelScene s;
  s.view.running = s.view.link_ready = true;
  // Names are the other windows' own text: "##" and "%" show as typed and are no widget ids.
  s.adverts = {{4001, 20, "Desk"}, {4002, 30, "## %s%n"}, {4003, 31, "Desk"}};
  s.frame();
  EXPECT_EQ(s.scans, 1);
  EXPECT_TRUE(s.shows("On this computer"));
  EXPECT_TRUE(s.shows("## %s%n"));
  s.view.now = kT0 + 1499ms;
  s.frame();
  EXPECT_EQ(s.scans, 1) << "no folder read within 1.5 s";
  // The limit is inclusive: 1499 ms after the first read nothing happens, at exactly 1500 ms the
  // list is read again.
  s.view.now = kT0 + 1500ms;
  s.frame();
  EXPECT_EQ(s.scans, 2);

  ASSERT_TRUE(s.click("Link", 1));
  const auto links = s.sent<core::ir_command::LinkNearby>();
  ASSERT_EQ(links.size(), 1u);
  // The address is the loopback host with the port of the clicked advert, here row 1 with port
  // 4002.
  EXPECT_EQ(links[0].address, "127.0.0.1:4002");
  EXPECT_EQ(s.state.linked_name, std::optional<std::string>("## %s%n"));
  // The list is still drawn after the first click because view.status, which the test leaves
  // alone, does not say linked.
  ASSERT_TRUE(s.click("Link", 2));
  EXPECT_EQ(s.sent<core::ir_command::LinkNearby>().at(0).address, "127.0.0.1:4003") << "same name, its own row";

  // An advert gone from the folder is gone from the list at the next read.
  s.adverts.clear();
  // The last read was at 1500 ms, so 3100 ms is 1600 ms later and past the limit.
  s.view.now = kT0 + 3100ms;
  s.frame();
  EXPECT_TRUE(s.shows("No other window found."));
}

TEST(FriendsPanel, UnlinkLeaveAndCopy) {
  PanelScene local;
  local.view.running = local.view.link_ready = true;
  local.view.status.linked = true;
  local.state.linked_name = "Desk";
  local.frame();
  ASSERT_TRUE(local.click("Unlink"));
  EXPECT_EQ(local.sent<core::ir_command::Unlink>().size(), 1u);
  // The name goes as soon as Unlink is clicked, while view.status still says linked.
  EXPECT_FALSE(local.state.linked_name);

  PanelScene online;
  online.view.mode = IrMode::Online;
  online.view.running = online.view.link_ready = true;
  online.view.status = connected("XYZ789");
  online.view.status.linked = true;
  online.frame();
  ASSERT_TRUE(online.click("Leave the pairing"));
  EXPECT_EQ(online.sent<core::ir_command::Leave>().size(), 1u);
  // The view still says paired after Leave was sent, so the code and its Copy button are still
  // there to click.
  ASSERT_TRUE(online.click("Copy"));
  ASSERT_EQ(online.actions.size(), 1u);
  EXPECT_EQ(std::get<friends_action::Copy>(online.actions[0]).text, "XYZ789");
}

TEST(AdvertNames, ShownWithoutControlCharactersAndCutShort) {
  const std::string long_name(200, 'x');
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"Desk", "Desk"},
      {"## %s%n", "## %s%n"},
      {"Red\x1b[31m!\a\tTab", "Red[31m!Tab"},
      {"line\nbreak\r", "linebreak"},
      {"\xC2\x85" "C1\x7F" "del", "C1del"},
      {"right\xE2\x80\xAE" "to left\xE2\x80\xA8", "rightto left"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xF0\x9F\x8E\xAE"},
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
      {long_name, std::string(kAdvertNameChars, 'x') + "\xE2\x80\xA6"},
      {std::string(kAdvertNameChars, 'y'), std::string(kAdvertNameChars, 'y')},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_advert_name(c.name), c.shown) << c.name;
}

TEST(NearbyScan, ReadsOtherWindowsAdvertsSortedByNameThenPid) {
  pocklet_test::ScratchDir dir{"vrel2-nearby"};
  const auto write = [&](const std::string& file, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before anything reads or re-dates it.
    std::ofstream(dir.path() / file) << text;
  };
  const std::uint32_t own = static_cast<std::uint32_t>(::getpid());
  write("1.advert", "port=4001\npid=41\nname=Sofa\n");
  write("2.advert", "port=4002\npid=42\nname=Desk\n");
  write("3.advert", "port=4003\npid=40\nname=Desk\n");
  write("4.advert", "port=4004\npid=43\nname=Des\n");  // a prefix sorts first
  // Carries this process's own pid, which the scan has to leave out.
  write("5.advert", "port=4005\npid=" + std::to_string(own) + "\nname=Me\n");
  write("6.advert", "port=4006\npid=46\nname=Old\n");
  write("7.txt", "port=4007\npid=47\nname=Not an advert\n");
  write("8.advert", "garbage");
  // A folder with the advert suffix must be passed over, not opened or reported as an error.
  fs::create_directory(dir.path() / "9.advert");
  // Older than the readers' age limit.
  const auto old = fs::last_write_time(dir.path() / "6.advert") - 30s;
  // Set back after the write, since writing would renew the time; 30 s is enough for the scan to
  // drop "Old".
  fs::last_write_time(dir.path() / "6.advert", old);

  const auto found = scan_nearby(dir.path(), own);
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& a : found) got.emplace_back(a.name, a.pid);
  // The two "Desk" entries come out as pid 40 then 42, although their files are numbered the other
  // way round, so file order plays no part.
  const std::vector<std::pair<std::string, std::uint32_t>> want = {{"Des", 43}, {"Desk", 40}, {"Desk", 42}, {"Sofa", 41}};
  EXPECT_EQ(got, want);
  // A missing folder gives an empty list and does not throw.
  EXPECT_TRUE(scan_nearby(dir.path() / "missing", own).empty());
}

}  // namespace
