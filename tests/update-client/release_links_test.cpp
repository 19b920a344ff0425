// A release's links taken together: where each leads once the others stand beside it, which
// entries lie below one of them, and a release built to keep the check busy.

#include <gtest/gtest.h>

#include <chrono>

#include "update-client/release_links.hpp"

namespace {

using namespace update_client;

Entry link(const std::string& path, const std::string& target) {
  return Entry{path, EntryKind::Symlink, std::nullopt, std::nullopt, false, target, EntryPolicy::Replace};
}
Entry file(const std::string& path) {
  return Entry{path, EntryKind::File, std::nullopt, std::nullopt, false, std::nullopt, EntryPolicy::Replace};
}
Entry dir(const std::string& path) {
  return Entry{path, EntryKind::Dir, std::nullopt, std::nullopt, false, std::nullopt, EntryPolicy::Replace};
}

TEST(ReleaseLinks, EachLinkIsFollowedThroughTheOthers) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string fault;  // "path: text", or empty
  };
  const Case cases[] = {
      {"a library link and a folder link",
       {dir("lib"), file("lib/libx.so.1"), link("lib/libx.so", "libx.so.1"), dir("tools"), link("bin", "lib/../tools"),
        link("here", "."), link("lib/up", "..")},
       ""},
      {"l2 -> . makes l1 -> l2/.. the folder above", {link("l2", "."), link("l1", "l2/..")},
       "l1: symlink target leaves the install tree"},
      {"the order of the entries does not matter", {link("l1", "l2/.."), link("l2", ".")},
       "l1: symlink target leaves the install tree"},
      {"a link to a folder link", {link("l2", "."), link("a", "l2"), link("b", "a/..")},
       "b: symlink target leaves the install tree"},
      {"a link deeper down climbing through one above", {dir("x"), link("x/top", ".."), link("x/out", "top/..")},
       "x/out: symlink target leaves the install tree"},
      {"an absolute target", {link("etc", "/etc")}, "etc: symlink target leaves the install tree"},
      {"a link below a link", {dir("d"), link("s", "d"), link("s/x", "y")}, "s/x: lies below the symlink entry s"},
      {"a file below a link, the path spelled loosely", {link("s", "."), file("./s//f")},
       "./s//f: lies below the symlink entry s"},
      {"two links round each other", {link("a", "b"), link("b", "a")},
       "a: symlink target runs round a loop of links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fault = release_link_fault(c.entries);
    EXPECT_EQ(fault ? fault->path + ": " + fault->text : "", c.fault);
  }
}

// Many links that each lead through one with a target of a hundred thousand segments: the
// release is refused at once rather than followed for hours.
TEST(ReleaseLinks, ALongChainIsRefusedWithoutFollowingItAllTheWay) {
  std::string long_target;
  for (int i = 0; i < 100000; ++i) long_target += "d/";
  std::vector<Entry> entries = {link("big", long_target)};
  for (int i = 0; i < 20000; ++i) entries.push_back(link("l" + std::to_string(i), "big"));
  const auto start = std::chrono::steady_clock::now();
  auto fault = release_link_fault(entries);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->text, "the release's links take too long to follow");
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
