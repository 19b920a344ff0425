// BLAKE3 as built from the reference C sources, checked against the b3sum tool on the same
// bytes, and the hash text form.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "scratch/scratch.hpp"
#include "support/process.hpp"
#include "update-client/hash.hpp"

namespace {

using namespace update_client;

std::string b3sum_of(const std::filesystem::path& file) {
  auto result = update_test::run_capture({"b3sum", "--no-names", file.string()});
  EXPECT_EQ(result.exit_code, 0);
  return result.out.substr(0, 64);
}

// Inputs that cross the kernel boundaries: empty, one block (64), one chunk (1024) and one
// byte past it, several chunks for the SIMD paths, and an odd tail.
TEST(Blake3, AgreesWithB3sumAcrossChunkBoundaries) {
  pocklet_test::ScratchDir dir;
  for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2048u, 16385u, 1u << 20, (1u << 20) + 3}) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
    auto file = dir / ("in-" + std::to_string(length));
    std::ofstream(file, std::ios::binary) << bytes;
    std::string expected = b3sum_of(file);
    EXPECT_EQ(hash_to_hex(hash_bytes(bytes)), expected) << length << " bytes";
    auto from_file = hash_file(file);
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(hash_to_hex(*from_file), expected) << length << " bytes, from the file";
    // Fed in uneven pieces, the incremental hasher gives the same.
    Hasher pieces;
    for (std::size_t at = 0; at < length; at += 777) pieces.update(std::string_view(bytes).substr(at, 777));
    EXPECT_EQ(hash_to_hex(pieces.finalize()), expected) << length << " bytes, in pieces";
  }
}

TEST(Blake3, PublishedValueOfTheEmptyInput) {
  EXPECT_EQ(hash_to_hex(hash_bytes(std::string_view())),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(HashText, ReadsEitherCaseAndWritesLowercase) {
  const std::string lower = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto a = parse_hash_hex(lower);
  auto b = parse_hash_hex(upper);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(hash_to_hex(*b), lower);
  EXPECT_EQ((*a)[0], 0xaf);

  for (const std::string& bad : {lower.substr(0, 63), lower + "0", lower.substr(0, 63) + "g", std::string(64, ' '),
                                 std::string()}) {
    EXPECT_FALSE(parse_hash_hex(bad).has_value()) << bad;
  }
}

}  // namespace
