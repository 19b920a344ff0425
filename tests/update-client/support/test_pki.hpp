#pragma once
// A certificate authority made at test time with the openssl tool, and a server certificate
// it signed for 127.0.0.1 and localhost. Made once per test program; the files live until
// the program ends.

#include <filesystem>

namespace update_test {

struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

const TestPki& test_pki();

}  // namespace update_test
