// Times the typed tables of one document in C++ alone: table_for_group of
// every group with and without the row identifiers, the parse and every
// table as parse_arrow and table_for make them, and the identifier columns
// by themselves. The Python benchmark (bench/bench_tables.py) adds
// the parse and pyarrow's import of each table; this one shows what the
// tables engine costs without them.
//
//   bench_tables_cpp FILE [REPEAT [STAGE]]   (STAGE: time only the stage whose label starts with it)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tables/tables.hpp"
#include "text/document.hpp"
#include "timing.hpp"

namespace {

using qdl::bench::best_seconds;

const char* g_stage = nullptr;

bool wanted(const char* label) { return !g_stage || std::strncmp(label, g_stage, std::strlen(g_stage)) == 0; }

void report(const char* label, double seconds, std::size_t bytes, std::size_t rows) {
  std::printf("%-28s %9.3f ms %9.1f MB/s %8.1f ns/row\n", label, seconds * 1e3, double(bytes) / seconds / 1e6,
              seconds * 1e9 / double(rows ? rows : 1));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qdl;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEAT [STAGE]]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 10;
  if (argc > 3) g_stage = argv[3];
  auto file = text::parse_path(path, text::utf8_encoding());
  if (!file) {
    std::fprintf(stderr, "cannot parse %s\n", path.c_str());
    return 1;
  }
  const std::size_t n = file->text->size();
  std::size_t rows = 0;
  for (const auto& [code, g] : file->groups) rows += g.rows.size();
  std::printf("input: %zu bytes, %zu groups, %zu rows\n", n, file->groups.size(), rows);

  auto every_group = [&](bool content_hash, bool with_keys) {
    for (const std::string& code : file->group_order) {
      auto t = tables::table_for_group(*file, code, content_hash, with_keys);
      if (!t) std::abort();
    }
  };
  if (wanted("tables with keys"))
    report("tables with keys", best_seconds(repeat, [&] { every_group(false, true); }), n, rows);
  if (wanted("tables without keys"))
    report("tables without keys", best_seconds(repeat, [&] { every_group(false, false); }), n, rows);
  if (wanted("tables with content hash"))
    report("tables with content hash", best_seconds(repeat, [&] { every_group(true, true); }), n, rows);
  if (wanted("parse and tables"))
    report("parse and tables", best_seconds(repeat, [&] {
             // As parse_arrow and table_for of every group: the tables kept until all are made.
             auto parsed = text::parse_path(path, text::utf8_encoding());
             if (!parsed) std::abort();
             std::vector<tables::GroupTable> made;
             for (const std::string& code : parsed->group_order) {
               auto t = tables::table_for_group(*parsed, code, false, true);
               if (!t || !*t) std::abort();
               made.push_back(std::move(**t));
             }
           }),
           n, rows);
  if (wanted("identifiers alone"))
    report("identifiers alone", best_seconds(repeat, [&] {
             for (const auto& [code, g] : file->groups) {
               tables::GroupKeys keys = tables::group_keys(*file, g);
               if (keys.own.empty()) continue;
               if (!tables::row_id_column(g.code, keys.own, g)) std::abort();
               if (keys.parent_code && !tables::row_id_column(*keys.parent_code, keys.parent, g)) std::abort();
             }
           }),
           n, rows);
  return 0;
}
