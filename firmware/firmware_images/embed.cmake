# cmake -DINPUT=<binary> -DOUTPUT=<file.cpp> -DNAME=<function> -P embed.cmake
# Writes a C++ source whose function NAME() returns the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Assembled at build time from ${INPUT}.
#include <cstdint>
#include <span>

namespace firmware_images::assembled {
namespace {
constexpr std::uint8_t kBytes[${size}] = {
${bytes}};
}  // namespace
std::span<const std::uint8_t> ${NAME}() { return kBytes; }
}  // namespace firmware_images::assembled
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
