// Times run_check's engine on one file answered by a fresh certificate
// against its floor (reading and hashing the same file) and against a full
// check, in C++ alone. The certificate is built from the bytes with clean
// tiers, as a caller's trusted cache would be (the generated inputs are not
// error-clean, so minting would refuse them). Verifies before it times: the
// certificate must answer and the full check must not be certified.
//
//   bench_cert_cpp FILE [REPEAT]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cert/cert.hpp"
#include "files/files.hpp"
#include "text/document.hpp"
#include "timing.hpp"

int main(int argc, char** argv) {
  using namespace qdl;
  using bench::best_seconds;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEAT]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 10;
  auto bytes = files::read_file(path);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  auto index = cert::reparse_and_index(*bytes);
  if (!index) {
    std::fprintf(stderr, "cannot index %s: %s\n", path.c_str(), index.error().text.c_str());
    return 1;
  }
  cert::ValidationStamp stamp;
  const cert::EngineIdentity me = cert::engine_identity(std::nullopt);
  stamp.validator = me.validator;
  stamp.engine = me.engine;
  stamp.edition = cert::EditionInput::automatic("4.1.1", dict::Resolution::Exact);
  stamp.encoding = "UTF-8";
  stamp.errors = stamp.warnings = stamp.fyi = 0;
  auto sidecar = cert::scan_dict_defines(*bytes, std::move(*index), std::move(stamp));
  if (!sidecar) return 1;

  auto check = [&](const cert::Sidecar* with, bool strict) {
    cert::RunCheckRequest r;
    r.path = path;
    r.cert = with;
    r.strict_cert = strict;
    auto out = cert::run_check(r);
    if (!out) std::abort();
    return out->outcome.certified;
  };
  if (!check(&*sidecar, true) || check(nullptr, false)) {
    std::fprintf(stderr, "the certificate does not answer, or the full check was certified\n");
    return 1;
  }

  const double floor = best_seconds(repeat, [&] {
    auto b = files::read_file(path);
    if (!b || cert::sha256_hex(*b).size() != 64) std::abort();
  });
  const double fresh = best_seconds(repeat, [&] { (void)check(&*sidecar, false); });
  const double strict = best_seconds(repeat, [&] { (void)check(&*sidecar, true); });
  const double full = best_seconds(repeat < 3 ? repeat : 3, [&] { (void)check(nullptr, false); });
  std::printf("input: %zu bytes\n", bytes->size());
  std::printf("%-34s %9.2f ms\n", "read + SHA-256 (floor)", floor * 1e3);
  std::printf("%-34s %9.2f ms  %5.2fx floor\n", "run_check, fresh certificate", fresh * 1e3, fresh / floor);
  std::printf("%-34s %9.2f ms  %5.2fx floor\n", "run_check, fresh, strict_cert", strict * 1e3, strict / floor);
  std::printf("%-34s %9.2f ms  %5.2fx floor\n", "run_check, full validation", full * 1e3, full / floor);
  return 0;
}
