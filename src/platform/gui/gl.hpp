#pragma once
// OpenGL 3.3 core entry points, resolved by libGL (GLVND) at link time.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <string>

namespace platform::gui {
// Compiles and links a vertex/fragment program; 0 with `error` filled on failure.
GLuint link_program(const char* vertex_source, const char* fragment_source, std::string& error);
}  // namespace platform::gui
