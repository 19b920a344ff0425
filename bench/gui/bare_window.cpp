#include "bare_window.hpp"

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

namespace bench_gui {
namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void comparable_screen(int frame) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("bare", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 size = io.DisplaySize;
  list->AddRectFilledMultiColor(ImVec2(0, 0), size, IM_COL32(120, 190, 230, 255), IM_COL32(140, 200, 235, 255),
                                IM_COL32(70, 150, 200, 255), IM_COL32(60, 140, 190, 255));
  list->AddRectFilled(ImVec2(0, 0), ImVec2(size.x, 31), IM_COL32(240, 248, 255, 230));
  list->AddCircleFilled(ImVec2(size.x - 19, 16), 10, IM_COL32(230, 60, 60, 255), 32);
  list->AddCircleFilled(ImVec2(size.x - 50, 16), 10, IM_COL32(50, 130, 246, 255), 32);
  list->AddRectFilled(ImVec2(17, 40), ImVec2(size.x - 17, size.y - 60), IM_COL32(255, 255, 255, 150), 14);
  list->AddRectFilled(ImVec2(30, 110), ImVec2(size.x - 30, 135), IM_COL32(52, 130, 246, 255), 12,
                      ImDrawFlags_RoundCornersTop);
  ImGui::SetCursorPos(ImVec2(80, 48));
  ImGui::Text("Pocklet Sync");
  ImGui::SetCursorPos(ImVec2(80, 68));
  ImGui::TextDisabled("Planet Osta");
  ImGui::SetCursorPos(ImVec2(40, 114));
  ImGui::Text("Status");
  const float pulse = 0.5f + 0.5f * std::sin(frame * 0.05f);
  for (int row = 0; row < 2; ++row) {
    ImGui::SetCursorPos(ImVec2(40, 150.0f + row * 55));
    ImGui::Text(row == 0 ? "Handheld" : "Planet Osta");
    ImGui::SameLine(size.x - 260);
    ImGui::Text(row == 0 ? "Connect your handheld." : "Waiting for the handheld.");
    ImGui::SetCursorPos(ImVec2(40, 172.0f + row * 55));
    ImGui::ProgressBar(row == 0 ? pulse : 0.0f, ImVec2(size.x - 80, 10), "");
  }
  ImGui::SetCursorPos(ImVec2(30, size.y - 50));
  ImGui::Button("Play Pocklet online", ImVec2(size.x - 180, 40));
  ImGui::SameLine();
  ImGui::Button("About", ImVec2(110, 40));
  ImGui::End();
}

// The layered scheme: a multisampled framebuffer for the UI, the texture it resolves into, and
// the pass that lays the texture over the window.
class Layer {
 public:
  Layer(int width, int height, int samples) : width_(width), height_(height) {
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &resolved_);
    glBindFramebuffer(GL_FRAMEBUFFER, resolved_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    glGenRenderbuffers(1, &samples_);
    glBindRenderbuffer(GL_RENDERBUFFER, samples_);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, width, height);
    glGenFramebuffers(1, &multisampled_);
    glBindFramebuffer(GL_FRAMEBUFFER, multisampled_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, samples_);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const char* vertex = "#version 330 core\n"
                         "void main() {\n"
                         "  vec2 c[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));\n"
                         "  gl_Position = vec4(c[gl_VertexID], 0.0, 1.0);\n"
                         "}\n";
    const char* fragment = "#version 330 core\n"
                           "uniform sampler2D layer;\n"
                           "out vec4 color;\n"
                           "void main() { color = texelFetch(layer, ivec2(gl_FragCoord.xy), 0); }\n";
    program_ = glCreateProgram();
    for (const auto& [kind, source] : {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
      const GLuint shader = glCreateShader(kind);
      glShaderSource(shader, 1, &source, nullptr);
      glCompileShader(shader);
      glAttachShader(program_, shader);
      glDeleteShader(shader);
    }
    glLinkProgram(program_);
    glGenVertexArrays(1, &vao_);
  }
  ~Layer() {
    glDeleteVertexArrays(1, &vao_);
    glDeleteProgram(program_);
    glDeleteFramebuffers(1, &multisampled_);
    glDeleteRenderbuffers(1, &samples_);
    glDeleteFramebuffers(1, &resolved_);
    glDeleteTextures(1, &texture_);
  }
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  void begin() const {
    glBindFramebuffer(GL_FRAMEBUFFER, multisampled_);
    glViewport(0, 0, width_, height_);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  // Resolves the samples and lays the picture over the window's framebuffer.
  void lay() const {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, multisampled_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolved_);
    glBlitFramebuffer(0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, width_, height_);
    glClearColor(0.5f, 0.7f, 0.9f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_SCISSOR_TEST);
    glUseProgram(program_);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glUniform1i(glGetUniformLocation(program_, "layer"), 0);
    glBindVertexArray(vao_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
    glUseProgram(0);
  }

 private:
  int width_, height_;
  GLuint texture_ = 0, resolved_ = 0, samples_ = 0, multisampled_ = 0, program_ = 0, vao_ = 0;
};

}  // namespace

bool run_bare_window(const BareOptions& options) {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return false;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  const bool window_samples = options.msaa_samples > 1 && !options.layered;
  SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, window_samples ? 1 : 0);
  SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, window_samples ? options.msaa_samples : 0);
  SDL_Window* window = SDL_CreateWindow("bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width,
                                        options.height, SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_SHOWN);
  if (!window) return false;
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  SDL_GL_MakeCurrent(window, gl);
  SDL_GL_SetSwapInterval(0);
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().Fonts->AddFontFromFileTTF("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 15.0f);
  ImGui_ImplSDL2_InitForOpenGL(window, gl);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  std::optional<Layer> layer;
  if (options.layered) {
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window, &w, &h);
    layer.emplace(w, h, options.msaa_samples);
  }
  const double interval = options.frame_rate > 0 ? 1.0 / options.frame_rate : 0.0;
  double next = now_seconds();
  bool hidden = false;
  for (int frame = 0;; ++frame) {
    SDL_Event e;
    for (;;) {
      const double wait = next - now_seconds();
      if (wait <= 0) break;
      if (SDL_WaitEventTimeout(&e, static_cast<int>(std::ceil(wait * 1000)))) ImGui_ImplSDL2_ProcessEvent(&e);
    }
    while (SDL_PollEvent(&e)) ImGui_ImplSDL2_ProcessEvent(&e);
    next = std::max(next + interval, now_seconds());
    if (hidden) {  // a hidden window draws nothing; it wakes at its cap as the sync window does
      next = now_seconds() + 0.5;
      bool keep = true;
      if (options.after_frame && !options.after_frame(frame, hidden)) keep = false;
      if (!keep) break;
      continue;
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    comparable_screen(frame);
    ImGui::Render();
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window, &w, &h);
    if (layer) {
      layer->begin();
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      layer->lay();
    } else {
      glViewport(0, 0, w, h);
      glClearColor(0.5f, 0.7f, 0.9f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }
    bool hide = false;
    const bool keep = !options.after_frame || options.after_frame(frame, hide);
    SDL_GL_SwapWindow(window);
    if (hide && !hidden) {
      SDL_HideWindow(window);
      hidden = true;
    }
    if (!keep) break;
  }
  layer.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return true;
}

}  // namespace bench_gui
