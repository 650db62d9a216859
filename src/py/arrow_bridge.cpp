// The PyCapsule side of our Arrow layer: exporting streams to pyarrow and
// importing streams from any Arrow-capable Python object.
#include "py/arrow_bridge.hpp"

#include <new>

#include "py/bind/ref.hpp"
#include "py/failures.hpp"

namespace qdl::py {
namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";

// The capsule's destructor releases what the consumer left behind: a consumer
// that took the stream over has cleared its `release`.
void release_stream_capsule(PyObject* capsule) {
  auto* s = static_cast<arrow::ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  if (s->release != nullptr) s->release(s);
  delete s;
}

}  // namespace

PyObject* stream_capsule(std::vector<arrow::Field> fields, std::vector<arrow::Batch> batches) {
  auto* s = new arrow::ArrowArrayStream{};
  arrow::export_stream(std::move(fields), std::move(batches), s);
  PyObject* capsule = PyCapsule_New(s, kStreamCapsule, &release_stream_capsule);
  if (capsule == nullptr) {
    s->release(s);
    delete s;
  }
  return capsule;
}

PyObject* table_from_batches(std::vector<arrow::Field> fields, std::vector<arrow::Batch> batches) {
  Ref capsule = Ref::steal(stream_capsule(std::move(fields), std::move(batches)));
  if (!capsule) return nullptr;
  Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) {
    // Tables are pyarrow's: say which package to install.
    if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return raise_missing_pyarrow();
    return nullptr;
  }
  Ref reader_type = Ref::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
  if (!reader_type) return nullptr;
  Ref reader = Ref::steal(PyObject_CallMethod(reader_type.get(), "_import_from_c_capsule", "O", capsule.get()));
  if (!reader) return nullptr;
  return PyObject_CallMethod(reader.get(), "read_all", nullptr);
}

PyObject* table_from_batch(std::vector<arrow::Field> fields, arrow::Batch batch) {
  std::vector<arrow::Batch> batches;
  batches.push_back(std::move(batch));
  return table_from_batches(std::move(fields), std::move(batches));
}

bool import_arrow_table(PyObject* obj, arrow::ImportedTable& out, std::string_view context) {
  Ref method = Ref::steal(PyObject_GetAttrString(obj, "__arrow_c_stream__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    raise_value_error("Expected an object with dunder __arrow_c_stream__");
    return false;
  }
  Ref capsule = Ref::steal(PyObject_CallNoArgs(method.get()));
  if (!capsule) return false;
  if (!PyCapsule_IsValid(capsule.get(), kStreamCapsule)) {
    raise_value_error("__arrow_c_stream__ did not return an \"arrow_array_stream\" capsule");
    return false;
  }
  auto* stream = static_cast<arrow::ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), kStreamCapsule));
  if (stream == nullptr) return false;
  // import_stream takes the stream over (its `release` is cleared in the
  // capsule) and releases it when done.
  auto table = arrow::import_stream(stream);
  if (!table) {
    raise_value_error(std::string(context) + table.error());
    return false;
  }
  out = std::move(*table);
  return true;
}

}  // namespace qdl::py
