// libFuzzer target: any bytes as a certificate document and as certified
// bytes. A document that reads must write and read back to the same
// certificate and the same text; bytes that index must give spans inside the
// input that start at GROUP rows in file order. A crash, a sanitizer report,
// a hang or a broken round trip is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cert/cert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qdl;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto sidecar = cert::sidecar_from_json(bytes)) {
    auto text = cert::sidecar_to_json(*sidecar);
    if (!text) std::abort();  // what was read is valid UTF-8 and must write
    auto back = cert::sidecar_from_json(*text);
    if (!back || !(*back == *sidecar)) std::abort();
    auto again = cert::sidecar_to_json(*back);
    if (!again || *again != *text) std::abort();
    (void)cert::index_in_order(*sidecar);
    (void)cert::sidecar_repr(*sidecar);
  }

  if (auto index = cert::reparse_and_index(bytes)) {
    for (const cert::GroupSpans& g : index->groups)
      for (const cert::ByteSpan& span : g.spans)
        if (span.start > span.end || span.end > size) std::abort();
    cert::ValidationStamp stamp;
    (void)cert::scan_dict_defines(bytes, std::move(*index), std::move(stamp));
  }
  return 0;
}
