// Arrow tables across the Python boundary, through the Arrow PyCapsule
// interface: our batches leave as an "arrow_array_stream" capsule that pyarrow
// imports (pyarrow is imported lazily, only here), and any object offering
// `__arrow_c_stream__` (pyarrow, polars, nanoarrow, ...) comes in as a validated
// ImportedTable. Every function needs the interpreter lock.
#pragma once

#include <string_view>
#include <vector>

#include "arrow/arrow.hpp"
#include "py/bind/python.hpp"

namespace qdl::py {

// A PyCapsule named "arrow_array_stream" owning a stream over the batches.
// Returns a new reference, or nullptr with an exception set.
PyObject* stream_capsule(std::vector<arrow::Field> fields, std::vector<arrow::Batch> batches);

// A pyarrow.Table holding the batches (one chunk per batch) under the fields'
// schema. Returns a new reference, or nullptr with an exception set (the
// ImportError when pyarrow is missing).
PyObject* table_from_batches(std::vector<arrow::Field> fields, std::vector<arrow::Batch> batches);

// Same for one batch.
PyObject* table_from_batch(std::vector<arrow::Field> fields, arrow::Batch batch);

// Reads `obj.__arrow_c_stream__()` to its end into `out`, validating every
// array. False with an exception set: ValueError "Expected an object with
// dunder __arrow_c_stream__" when the method is missing; what the method
// itself raised; the caller's own exception, unchanged, when one raised in
// the caller's code inside the stream (a generator under pyarrow's reader)
// made a stream callback fail, or a producer left it pending; otherwise
// ValueError with the import's text when the stream is broken (after
// `context`, which says whose table it is).
bool import_arrow_table(PyObject* obj, arrow::ImportedTable& out, std::string_view context = {});

}  // namespace qdl::py
