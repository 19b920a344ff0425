/*
 * Runs a chain of openssl commands in a scratch folder and keeps the resulting paths in
 * function-local statics, so later calls reuse them. The CA comes first because its key signs the
 * server's request.
 */
#include "support/test_pki.hpp"

#include <fstream>
#include <memory>
#include <stdexcept>

#include "scratch/scratch.hpp"
#include "support/process.hpp"

namespace update_test {

namespace {

void must(const std::vector<std::string>& argv) {
  // The message names the subcommand, as in "openssl failed: x509", so argv needs at least two
  // elements.
  if (run_capture(argv).exit_code != 0) throw std::runtime_error("openssl failed: " + argv.at(1));
}

}  // namespace

const TestPki& test_pki() {
  static std::unique_ptr<pocklet_test::ScratchDir> folder;
  static std::unique_ptr<TestPki> pki;
  // Set only after the last step, so a call that threw midway leaves it null and the next one
  // starts over.
  if (pki) return *pki;
  folder = std::make_unique<pocklet_test::ScratchDir>("pki");
  auto at = [&](const char* name) { return (folder->path() / name).string(); };
  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=Update Test CA", "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        at("server.key"), "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"});
  // The temporary stream closes at the semicolon, so the text is on disk before openssl reads it.
  std::ofstream(at("ext.cnf")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  must({"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
        "-CAcreateserial", "-out", at("server.pem"), "-days", "2", "-extfile", at("ext.cnf")});
  pki = std::make_unique<TestPki>(TestPki{at("ca.pem"), at("server.pem"), at("server.key")});
  return *pki;
}

}  // namespace update_test
