#pragma once
// OpenGL 3.3 core entry points, resolved by libGL (GLVND) at link time.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <imgui.h>

#include <cstdint>
#include <string>

namespace platform::gui {
// A vertex shader for one triangle that covers the whole viewport, drawn with three vertices
// and no buffers: for passes that read a texture per pixel with texelFetch.
inline constexpr const char* kFullViewportTriangleVertex = R"(#version 330 core
void main() {
  vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
  gl_Position = vec4(corners[gl_VertexID], 0.0, 1.0);
}
)";

// Compiles and links a vertex/fragment program; 0 with `error` filled on failure.
GLuint link_program(const char* vertex_source, const char* fragment_source, std::string& error);

// A new 2D texture with clamped edges, `filter` for both directions and rows read without
// padding: `pixels` (width x height in `format`, bytes) stored as `internal_format`. Left bound.
GLuint create_texture(GLint filter, GLint internal_format, int width, int height, GLenum format, const void* pixels);

// The toolkit's handle of a GL texture.
inline ImTextureID texture_id(GLuint id) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id)); }
}  // namespace platform::gui
