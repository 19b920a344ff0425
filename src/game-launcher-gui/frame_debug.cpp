#include "game-launcher-gui/frame_debug.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/write_whole.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/unique_fd.hpp"

namespace game_launcher_gui {
namespace {

std::atomic<std::uint32_t> g_frame{0};
std::int64_t g_splash_mark = -1;  // main thread only

void append_line(const std::string& line) {
  auto folder = platform::private_runtime_dir();
  if (!folder) return;
  const std::string path = (*folder / kFrameDebugFile).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // ignored: the screen pass goes on
  (void)common::write_whole(fd, line + "\n");
  ::close(fd);
}

// The picture as a binary PPM: "P6", its size and 255, then red, green and blue of each pixel,
// rows from the top.
void write_picture(std::uint32_t frame, const platform::gui::Image& picture) {
  auto folder = platform::private_runtime_dir();
  if (!folder) return;
  const std::filesystem::path pictures = *folder / kFrameDebugPictures;
  if (::mkdir(pictures.c_str(), 0700) != 0 && errno != EEXIST) return;
  const std::string path = (pictures / fmt::format("frame_{:05}.ppm", frame)).string();
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;  // ignored: the screen pass goes on
  std::string data = fmt::format("P6\n{} {}\n255\n", picture.width, picture.height);
  data.reserve(data.size() + picture.rgba.size() / 4 * 3);
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4)
    data.append(reinterpret_cast<const char*>(&picture.rgba[i]), 3);
  (void)common::write_whole(fd.get(), data);  // a failure is ignored: the screen pass goes on
}

}  // namespace

void frame_debug_record(double now, bool splash_left_active, float zoom, platform::gui::WindowControl& window) {
  if (std::getenv(kFrameDebugVariable) == nullptr) return;
  const std::uint32_t n = g_frame.fetch_add(1);
  if (g_splash_mark < 0 && splash_left_active) {
    g_splash_mark = n;
    std::fprintf(stderr, "[frame-debug] splash left Active at frame %u\n", n);
  }
  if (n < 5 || (g_splash_mark >= 0 && n < g_splash_mark + 60))
    window.send({platform::gui::WindowCommand::Kind::Screenshot});
  for (const platform::gui::Image& picture : window.take_screenshots()) write_picture(n, picture);
  const bool in_window = n < 10 || (g_splash_mark >= 0 && g_splash_mark <= n && n < g_splash_mark + 20);
  if (!in_window) return;
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 size = window.content_size();
  const std::string line = fmt::format(
      "frame {}: t={:.3f} raw_rect={} rect=[0 0 {:.1f} {:.1f}] ppp={:.3f} native=None zoom={:.2f} inner=[{:.1f} "
      "{:.1f}] outer=None focused={} events={}",
      n, now, "None", size.x, size.y, io.DisplayFramebufferScale.x, zoom, size.x, size.y,
      !window.minimized() && !window.occluded(), io.MouseDelta.x != 0 || io.MouseDelta.y != 0 ? 1 : 0);
  std::fprintf(stderr, "[frame-debug] %s\n", line.c_str());
  append_line(line);
}

namespace testing {
void reset_frame_debug() {
  g_frame = 0;
  g_splash_mark = -1;
}
}  // namespace testing

}  // namespace game_launcher_gui
