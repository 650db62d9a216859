// Times the stages of one document's parse in C++ alone: reading the file,
// the record scan, the whole parse from bytes and from a path. The input is
// any AGS4 file (bench/make_inputs.py makes a large one).
//
//   bench_parse_cpp FILE [REPEAT [STAGE]]   (REPEAT 0: resident memory of one parse_path;
//   STAGE: time only the stage whose label starts with it, e.g. parse_path, for perf stat)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/files.hpp"
#include "text/document.hpp"
#include "text/parser.hpp"
#include "timing.hpp"

namespace {

using qdl::bench::best_seconds;

const char* g_stage = nullptr;

bool wanted(const char* label) { return !g_stage || std::strncmp(label, g_stage, std::strlen(g_stage)) == 0; }

void report(const char* label, double seconds, std::size_t bytes) {
  std::printf("%-28s %9.2f ms %9.1f MB/s\n", label, seconds * 1e3, double(bytes) / seconds / 1e6);
}

long status_kib(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0) kib = std::atol(line + n);
  std::fclose(f);
  return kib;
}

long resident_kib() { return status_kib("VmRSS:"); }
long peak_kib() { return status_kib("VmHWM:"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEAT]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 10;
  if (argc > 3) g_stage = argv[3];
  if (repeat == 0) {
    // Memory of one parse in a fresh process, as the Python parse functions
    // read a path: resident set before and after.
    const long before = resident_kib();
    qdl::text::ParseOptions options;
    options.lossy = true;
    options.keep_records = false;
    auto f = qdl::text::parse_path(path, options);
    if (!f) return 1;
    std::printf("resident: %ld KiB before, %ld KiB holding the parse, peak %ld KiB\n", before, resident_kib(),
                peak_kib());
    // What the model holds, used and reserved (reserved bytes never written cost address space only).
    std::size_t cells = 0, cells_cap = 0, rows = 0, rows_cap = 0;
    for (const auto& [code, g] : f->groups) {
      cells += g.cells.bytes();
      cells_cap += g.cells.reserved_bytes();
      rows += g.rows.size() * sizeof(g.rows[0]);
      rows_cap += g.rows.capacity() * sizeof(g.rows[0]);
    }
    const auto kib = [](std::size_t b) { return long(b / 1024); };
    std::printf("text %ld/%ld KiB, cells %ld/%ld KiB, rows %ld/%ld KiB, records %ld/%ld KiB (used/reserved)\n",
                kib(f->text->size()), kib(f->text->capacity()), kib(cells), kib(cells_cap), kib(rows), kib(rows_cap),
                kib(f->records.size() * sizeof(f->records[0])), kib(f->records.capacity() * sizeof(f->records[0])));
    return 0;
  }
  auto bytes = qdl::files::read_file(path);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  const std::string input = std::move(bytes).value();
  const std::size_t n = input.size();
  std::printf("input: %zu bytes\n", n);

  if (wanted("read_file"))
    report("read_file", best_seconds(repeat, [&] { (void)qdl::files::read_file(path); }), n);
  if (wanted("read_document"))
    report("read_document", best_seconds(repeat, [&] { (void)qdl::text::read_document(path, qdl::text::utf8_encoding()); }), n);

  std::size_t records = 0;
  if (wanted("record scan (fields)"))
    report("record scan (fields)", best_seconds(repeat, [&] {
           qdl::text::RecordScanner scanner(input);
           std::vector<qdl::text::FieldSpan> fields;
           records = 0;
           while (scanner.next(&fields)) ++records;
         }),
         n);

  std::size_t cells = 0;
  if (wanted("parse_document (view)"))
    report("parse_document (view)", best_seconds(repeat, [&] {
           auto f = qdl::text::parse_document(input, {});
           if (!f) std::abort();
           cells = 0;
           for (const auto& [code, g] : f->groups) cells += g.cells.size();
         }),
         n);
  if (wanted("parse_path"))
    report("parse_path", best_seconds(repeat, [&] {
           auto f = qdl::text::parse_path(path, qdl::text::utf8_encoding());
           if (!f) std::abort();
         }),
         n);
  if (wanted("parse_path (no records)"))
    report("parse_path (no records)", best_seconds(repeat, [&] {
             qdl::text::ParseOptions options;  // as the Python parse functions read a path
             options.lossy = true;
             options.keep_records = false;
             auto f = qdl::text::parse_path(path, options);
             if (!f) std::abort();
           }),
           n);
  std::printf("records %zu, cells %zu\n", records, cells);
  return 0;
}
