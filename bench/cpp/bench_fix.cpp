// Times the fix engine alone against the validation it runs twice: one
// document with a fault planted on every 100th DATA row (a 2DP value ending
// in 0 written with one decimal, which the numeric fix puts back as it was),
// fixed with fix_file's options; the same document parsed and validated as
// run_check does.
//
//   bench_fix_cpp FILE [REPEAT]   (FILE: e.g. bench/make_inputs.py --out /tmp/bench.ags --size-mb 24)
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fix/fix.hpp"
#include "timing.hpp"
#include "text/document.hpp"
#include "text/parser.hpp"
#include "validate/validate.hpp"

namespace {

using qdl::bench::best_seconds;

// Every 100th DATA row, or the first after it that has one: its last "d.d0"
// value loses its last digit (KEY columns come first).
std::string plant_faults(const std::string& doc, std::size_t& planted) {
  std::string out;
  out.reserve(doc.size());
  std::size_t row = 0, at = 0, copied = 0;
  bool due = false;
  planted = 0;
  while ((at = doc.find("\r\n\"DATA\",", at)) != std::string::npos) {
    at += 2;
    due = due || ++row % 100 == 0;
    if (!due) continue;
    const std::size_t end = doc.find("\r\n", at);
    std::size_t last = std::string::npos;
    for (std::size_t q = doc.find('.', at); q != std::string::npos && q < end; q = doc.find('.', q + 1))
      if (q + 3 < end && doc[q + 3] == '"' && doc[q + 2] == '0' && std::isdigit(static_cast<unsigned char>(doc[q - 1])))
        last = q;
    if (last != std::string::npos) {
      out.append(doc, copied, last + 2 - copied);
      copied = last + 3;
      ++planted;
      due = false;
    }
  }
  out.append(doc, copied, std::string::npos);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEAT]\n", argv[0]);
    return 2;
  }
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 5;
  auto read = qdl::text::read_document(argv[1], qdl::text::utf8_encoding());
  if (!read) return 1;
  std::size_t planted = 0;
  const std::string doc = plant_faults(read->bytes, planted);

  qdl::fix::FixOptions options;
  options.validate.include_warnings = true;
  std::size_t applied = 0;
  const double fix = best_seconds(repeat, [&] {
    auto r = qdl::fix::fix_document(doc, options);
    if (!r) std::exit(1);
    applied = r->applied.size();
  });
  const double check = best_seconds(repeat, [&] {
    qdl::text::ParseOptions parse_options;
    parse_options.lossy = true;
    auto parsed = qdl::text::parse_document(doc, parse_options);
    if (!parsed) std::exit(1);
    auto v = qdl::validate::validate_parsed(*parsed, options.validate);
    if (!v) std::exit(1);
  });
  const double mb = double(doc.size()) / 1e6;
  std::printf("%.1f MB, %zu faults planted, %zu fixes applied\n", mb, planted, applied);
  std::printf("fix_document   %9.2f ms %9.1f MB/s\n", fix * 1e3, mb / fix);
  std::printf("parse+validate %9.2f ms %9.1f MB/s\n", check * 1e3, mb / check);
  std::printf("fix / check    %9.2fx\n", fix / check);
  return 0;
}
