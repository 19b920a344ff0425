// Build-time tool: writes a C++ source that holds one file's bytes as a constant array.
//   pocklet_embed_tool INPUT OUTPUT SYMBOL
// The generated file defines `std::span<const unsigned char> SYMBOL()` in namespace
// platform::gui::embedded; a missing input ends the build with a message naming it.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pocklet_embed_tool INPUT OUTPUT SYMBOL\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pocklet_embed_tool: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::string out;
  out.reserve(bytes.size() * 5 + 256);
  out += "#include <span>\nnamespace platform::gui::embedded {\nnamespace {\nalignas(16) const unsigned char data[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n";
    out += std::to_string(bytes[i]);
    out += ',';
  }
  if (bytes.empty()) out += "0";
  out += "\n};\n}  // namespace\nstd::span<const unsigned char> ";
  out += argv[3];
  out += "() { return {data, " + std::to_string(bytes.size()) + "}; }\n}  // namespace platform::gui::embedded\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out;
  return file ? 0 : 1;
}
