#pragma once
// OpenGL 3.3 core entry points, resolved by libGL (GLVND) at link time.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <imgui.h>

#include <cstdint>
#include <string>

namespace platform::gui {
// Compiles and links a vertex/fragment program; 0 with `error` filled on failure.
GLuint link_program(const char* vertex_source, const char* fragment_source, std::string& error);

// A new 2D texture with clamped edges, `filter` for both directions and rows read without
// padding: `pixels` (width x height in `format`, bytes) stored as `internal_format`. Left bound.
GLuint create_texture(GLint filter, GLint internal_format, int width, int height, GLenum format, const void* pixels);

// The toolkit's handle of a GL texture.
inline ImTextureID texture_id(GLuint id) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id)); }
}  // namespace platform::gui
