#include "platform/gui/error_box.hpp"

#include <SDL.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform::gui {

namespace {

bool show_here(const std::string& title, const std::string& text) {
  // Needs no initialised video system; without a reachable display it simply fails.
  return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), text.c_str(), nullptr) == 0;
}

// In the box's process: its parent's end (by a signal, a crash or a kill) ends the group.
void end_own_group(int) { ::kill(0, SIGKILL); }

}  // namespace

bool show_error_box(const std::string& title, const std::string& text) {
  // SDL draws the box in a child process it forks and waits for. A caller ended meanwhile
  // (SIGTERM from a session's end, say) would leave that child and its box on the screen. So
  // the box runs in a process of ours, leading a process group that SDL's child joins, and
  // that process ends the whole group as soon as its parent is gone.
  const pid_t parent = ::getpid();
  const pid_t box = ::fork();
  if (box < 0) return show_here(title, text);
  if (box == 0) {
    ::setpgid(0, 0);
    struct sigaction on_parent_end {};
    on_parent_end.sa_handler = end_own_group;
    ::sigaction(SIGTERM, &on_parent_end, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(1);
    ::_exit(show_here(title, text) ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(box, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform::gui
