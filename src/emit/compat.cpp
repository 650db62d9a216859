// The compat writer: tables already laid out line by line, written verbatim
// one group at a time, into a string or a file staged beside its path.
#include <numeric>
#include <vector>

#include "emit/emit.hpp"
#include "files/files.hpp"
#include "tables/tables.hpp"

namespace qdl::emit {
namespace {

template <class Sink>
Expected<Ok, write::EmitError> write_groups(Sink& sink, std::span<const NamedTable> tables) {
  // A column without text would be written as empty cells, and an infinite
  // float has no AGS4 text: refused before anything is written.
  std::vector<std::size_t> every_column;
  for (const NamedTable& named : tables) {
    if (auto unwritable = tables::find_unwritable_column(named.table.schema))
      return unexpected(write::EmitError::unwritable_column(tables::unwritable_column_text(named.code, *unwritable)));
    every_column.resize(named.table.column_count());
    std::iota(every_column.begin(), every_column.end(), std::size_t{0});
    if (auto infinite = tables::find_infinite_float(named.table, every_column))
      return unexpected(write::EmitError::unwritable_column(tables::infinite_float_text(named.code, *infinite)));
  }
  write::MatrixStream<Sink> stream(sink);
  std::vector<std::string_view> cells;
  for (const NamedTable& named : tables) {
    QDL_TRY_OK(stream.begin_group(named.code));
    const tables::StringMatrix matrix = tables::frame_to_string_matrix(named.table);
    for (std::size_t row = 0; row < matrix.rows(); ++row) {
      cells.clear();
      for (std::size_t col = 0; col < matrix.columns(); ++col) cells.push_back(matrix.cell(row, col));
      QDL_TRY_OK(stream.write_row(cells));
    }
  }
  return stream.finish();
}

}  // namespace

Expected<Ok, write::EmitError> write_compat_groups(std::string& out, std::span<const NamedTable> tables) {
  return write_groups(out, tables);
}

Expected<Ok, CompatFileError> write_compat_file(std::string_view path, std::span<const NamedTable> tables) {
  QDL_TRY(file, files::StagedFile::create(path, files::kCompatStage));
  // A failure drops the file, which removes it.
  QDL_TRY_OK(write_groups(file, tables));
  QDL_TRY_OK(file.commit());
  return Ok{};
}

}  // namespace qdl::emit
