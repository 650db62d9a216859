// libFuzzer target: foreign Arrow arrays through the consumer's validation,
// then every cell's text. The input picks the types (flat ones, lists,
// fixed-size lists, structs and dictionaries, nested a few levels), lengths,
// offsets, null counts, buffer counts and contents; every buffer is as large
// as the array's claims make it (the C data interface carries no buffer sizes,
// so a producer that lies about them is outside any consumer's reach). A crash
// or sanitizer report means a malformed array got past validation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arrow/arrow.hpp"
#include "tables/tables.hpp"

namespace {

using namespace qdl::arrow;

enum class Layout { Bits, Fixed, Offsets32, Offsets64, Views, NoBuffers };

struct FlatType {
  const char* format;
  Layout layout;
  std::size_t width;  // bytes per slot of the Fixed layout
};

constexpr FlatType kTypes[] = {
    {"n", Layout::NoBuffers, 0}, {"b", Layout::Bits, 0},        {"c", Layout::Fixed, 1},
    {"C", Layout::Fixed, 1},     {"s", Layout::Fixed, 2},       {"S", Layout::Fixed, 2},
    {"i", Layout::Fixed, 4},     {"I", Layout::Fixed, 4},       {"l", Layout::Fixed, 8},
    {"L", Layout::Fixed, 8},     {"e", Layout::Fixed, 2},       {"f", Layout::Fixed, 4},
    {"g", Layout::Fixed, 8},     {"w:3", Layout::Fixed, 3},     {"d:9,2", Layout::Fixed, 16},
    {"d:40,5,256", Layout::Fixed, 32}, {"d:5,1,32", Layout::Fixed, 4}, {"d:12,3,64", Layout::Fixed, 8},
    {"tdD", Layout::Fixed, 4},   {"tdm", Layout::Fixed, 8},     {"tts", Layout::Fixed, 4},
    {"ttm", Layout::Fixed, 4},   {"ttu", Layout::Fixed, 8},     {"ttn", Layout::Fixed, 8},
    {"tss:", Layout::Fixed, 8},  {"tsu:UTC", Layout::Fixed, 8}, {"tsn:+05:30", Layout::Fixed, 8},
    {"tDs", Layout::Fixed, 8},   {"tiM", Layout::Fixed, 4},     {"tiD", Layout::Fixed, 8},
    {"tin", Layout::Fixed, 16},  {"z", Layout::Offsets32, 0},   {"u", Layout::Offsets32, 0},
    {"Z", Layout::Offsets64, 0}, {"U", Layout::Offsets64, 0},   {"vz", Layout::Views, 0},
    {"vu", Layout::Views, 0},
};

constexpr std::int64_t kMaxSlots = 512;
constexpr std::int64_t kMaxData = 1 << 16;

// Reads the fuzz input front to back; past its end every read gives zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  template <class T>
  T value() {
    T v{};
    for (std::size_t i = 0; i < sizeof(T); ++i) v = T(v | (T(byte()) << (8 * i)));
    return v;
  }
  void fill(std::vector<std::uint8_t>& out) {
    for (auto& b : out) b = byte();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::vector<std::uint8_t> bits(Input& in, std::int64_t slots) {
  std::vector<std::uint8_t> out(std::size_t((slots + 7) / 8));
  in.fill(out);
  return out;
}

// Offsets for `slots` slots: the input's own (mostly broken) or, when
// `orderly`, small steps from a start, so that validation passes and the cells are read.
template <class Offset>
std::vector<std::uint8_t> offsets(Input& in, std::int64_t slots, bool orderly, std::int64_t& data_size) {
  std::vector<Offset> values(std::size_t(slots) + 1);
  // Broken offsets stay small, so that a monotonic run of them names bytes
  // the data buffer holds.
  Offset at = orderly ? Offset(in.byte() % 8) : Offset(in.value<std::int16_t>());
  for (auto& v : values) {
    v = at;
    at = orderly ? Offset(at + in.byte() % 24) : Offset(in.value<std::int16_t>());
  }
  data_size = 0;
  for (Offset v : values) data_size = std::max<std::int64_t>(data_size, std::int64_t(v));
  std::vector<std::uint8_t> out(values.size() * sizeof(Offset));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The harness owns every buffer: releasing only marks the structures released.
void release_schema(ArrowSchema* s) { s->release = nullptr; }
void release_array(ArrowArray* a) { a->release = nullptr; }

constexpr int kMaxNesting = 3;
// The integer types a dictionary's indices may have, with their widths.
struct IndexType {
  const char* format;
  std::size_t width;
};
constexpr IndexType kIndexTypes[] = {{"c", 1}, {"C", 1}, {"s", 2}, {"S", 2}, {"i", 4}, {"I", 4}, {"l", 8}, {"L", 8}};

// One array and its schema, with everything they point to.
struct Node {
  std::string format;
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<const void*> pointers;
  std::vector<std::unique_ptr<Node>> children;
  std::vector<ArrowSchema*> child_schemas;
  std::vector<ArrowArray*> child_arrays;
  std::unique_ptr<Node> dictionary;
  ArrowSchema schema{};
  ArrowArray array{};
};

// The length a child must have for `needed` slots: usually exactly that,
// sometimes fewer (which validation must refuse) or more.
std::int64_t child_length(Input& in, std::int64_t needed) {
  const std::uint8_t pick = in.byte();
  if (pick < 200) return needed;
  if (pick < 228) return needed > 0 ? needed - 1 : 0;
  return needed + pick % 8;
}

// A node of the type the input picks, whose array holds `length` slots after
// an offset; nullptr when the claims would need more memory than a run may use.
std::unique_ptr<Node> build(Input& in, int depth, std::int64_t length) {
  auto node = std::make_unique<Node>();
  const std::uint8_t kind = in.byte();
  const std::uint8_t mode = in.byte();
  const bool orderly = (mode & 1) != 0, text_only = (mode & 2) != 0, with_validity = (mode & 4) != 0;
  const std::int64_t offset = (mode & 16) ? in.byte() % 32 : 0;
  // Usually the claims a producer would make; otherwise the input's.
  const bool honest = (mode & 32) == 0;
  std::int64_t null_count = honest ? -1 : std::int64_t(std::int8_t(in.byte()));
  const std::int64_t slots = offset + length;
  if (slots > kMaxSlots) return nullptr;

  auto add = [&](std::vector<std::uint8_t> b) { node->buffers.push_back(std::move(b)); };
  // Buffer 0 of every layout but the null type; a null pointer without validity.
  auto add_validity = [&] { add(with_validity ? bits(in, slots) : std::vector<std::uint8_t>{}); };
  auto add_child = [&](std::int64_t needed) {
    auto child = depth < kMaxNesting ? build(in, depth + 1, child_length(in, needed)) : nullptr;
    if (!child) return false;
    node->child_schemas.push_back(&child->schema);
    node->child_arrays.push_back(&child->array);
    node->children.push_back(std::move(child));
    return true;
  };
  auto text_bytes = [&](std::vector<std::uint8_t>& b) {
    in.fill(b);
    if (text_only)
      for (auto& c : b) c = std::uint8_t('a' + c % 26);
  };

  // Nested types take the top of the kind byte's range; the rest are flat.
  const std::size_t flat_kinds = std::size(kTypes);
  const bool nested = kind >= 224 && depth < kMaxNesting;
  const FlatType* flat = nested ? nullptr : &kTypes[kind % flat_kinds];
  bool dictionary = false;
  if (nested) {
    add_validity();
    switch (kind % 5) {
      case 0:
      case 1: {
        const bool large = kind % 5 == 1;
        node->format = large ? "+L" : "+l";
        std::int64_t last = 0;
        add(large ? offsets<std::int64_t>(in, slots, orderly, last) : offsets<std::int32_t>(in, slots, orderly, last));
        if (last > kMaxSlots || !add_child(last)) return nullptr;
        break;
      }
      case 2: {
        const std::int64_t items = in.byte() % 4;
        node->format = "+w:" + std::to_string(items);
        if (!add_child(slots * items)) return nullptr;
        break;
      }
      case 3: {
        node->format = "+s";
        const int fields = 1 + in.byte() % 2;
        for (int k = 0; k < fields; ++k)
          if (!add_child(slots)) return nullptr;
        break;
      }
      default: {
        // Dictionary-encoded: integer indices into a dictionary of any type.
        dictionary = true;
        const IndexType& index = kIndexTypes[in.byte() % std::size(kIndexTypes)];
        node->format = index.format;
        const std::size_t width = index.width;
        std::vector<std::uint8_t> indices(std::size_t(slots) * width);
        in.fill(indices);
        if (orderly)  // small indices, most of them inside a small dictionary
          for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i % width == 0 ? indices[i] % 8 : 0;
        add(std::move(indices));
        node->dictionary = build(in, depth + 1, in.byte() % 10);
        if (!node->dictionary) return nullptr;
      }
    }
  } else {
    node->format = flat->format;
    if (flat->layout != Layout::NoBuffers) add_validity();
    std::int64_t data_size = -1;
    switch (flat->layout) {
      case Layout::NoBuffers: break;
      case Layout::Bits: add(bits(in, slots)); break;
      case Layout::Fixed: {
        std::vector<std::uint8_t> b(std::size_t(slots) * flat->width);
        in.fill(b);
        add(std::move(b));
        break;
      }
      case Layout::Offsets32: add(offsets<std::int32_t>(in, slots, orderly, data_size)); break;
      case Layout::Offsets64: add(offsets<std::int64_t>(in, slots, orderly, data_size)); break;
      case Layout::Views: {
        const std::size_t n_data = in.byte() % 3;
        std::vector<std::int64_t> sizes(n_data);
        std::vector<std::uint8_t> views(std::size_t(slots) * 16);
        in.fill(views);
        if (orderly) {
          // Inline views of up to 12 bytes, or references inside the first data buffer.
          for (std::size_t i = 0; i < std::size_t(slots); ++i) {
            std::int32_t len = views[16 * i] % 20;
            if (len > 12 && n_data == 0) len = 12;
            std::memcpy(&views[16 * i], &len, 4);
            if (len > 12) {
              const std::int32_t buffer = 0, at = views[16 * i + 4] % 16;
              std::memcpy(&views[16 * i + 8], &buffer, 4);
              std::memcpy(&views[16 * i + 12], &at, 4);
            }
          }
        }
        add(std::move(views));
        for (auto& size : sizes) {
          size = orderly ? 64 : in.value<std::uint16_t>();
          std::vector<std::uint8_t> b(static_cast<std::size_t>(size));
          text_bytes(b);
          add(std::move(b));
        }
        std::vector<std::uint8_t> size_bytes(sizes.size() * 8);
        if (!sizes.empty()) std::memcpy(size_bytes.data(), sizes.data(), size_bytes.size());
        add(std::move(size_bytes));
        break;
      }
    }
    if (data_size >= 0) {
      if (data_size > kMaxData) return nullptr;
      std::vector<std::uint8_t> b(static_cast<std::size_t>(data_size));
      text_bytes(b);
      add(std::move(b));
    }
  }
  const bool no_buffers = flat != nullptr && flat->layout == Layout::NoBuffers;
  if (null_count < 0) {
    null_count = no_buffers ? length : 0;
    if (!no_buffers && with_validity)
      for (std::int64_t i = offset; i < slots; ++i)
        null_count += ((node->buffers[0][std::size_t(i / 8)] >> (i % 8)) & 1) == 0;
  }

  const bool validity_missing = !no_buffers && !with_validity;
  for (std::size_t i = 0; i < node->buffers.size(); ++i)
    node->pointers.push_back(i == 0 && validity_missing  ? nullptr
                             : node->buffers[i].empty() ? static_cast<const void*>("")
                                                         : node->buffers[i].data());
  std::int64_t n_buffers = std::int64_t(node->pointers.size());
  // A count one short. Not for views, whose buffer count varies: there the
  // last buffer given would be taken for the sizes, which it does not hold.
  const bool views = flat != nullptr && flat->layout == Layout::Views;
  if (!honest && (mode & 64) && !views) n_buffers = std::max<std::int64_t>(0, n_buffers - 1);

  ArrowSchema& schema = node->schema;
  schema.format = node->format.c_str();
  schema.name = "column";
  schema.flags = 2;  // nullable
  schema.n_children = std::int64_t(node->children.size());
  schema.children = node->child_schemas.data();
  schema.dictionary = dictionary ? &node->dictionary->schema : nullptr;
  schema.release = release_schema;
  ArrowArray& array = node->array;
  array.length = length;
  array.null_count = null_count;
  array.offset = offset;
  array.n_buffers = n_buffers;
  array.buffers = node->pointers.data();
  array.n_children = std::int64_t(node->children.size());
  array.children = node->child_arrays.data();
  array.dictionary = dictionary ? &node->dictionary->array : nullptr;
  array.release = release_array;
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t length = in.byte(), more = in.byte();
  const auto node = build(in, 0, length % 64 + (more & 1 ? in.byte() : 0));
  if (!node) return 0;
  if (node->format == "+s") {
    // A struct is a record batch: take it over as the compat writers do,
    // look for an infinite float as they do first, and read it as their text
    // matrix.
    auto table = import_batch(&node->schema, &node->array);
    if (!table) return 0;
    std::vector<std::size_t> every_column(table->column_count());
    for (std::size_t c = 0; c < every_column.size(); ++c) every_column[c] = c;
    (void)qdl::tables::find_infinite_float(*table, every_column);
    (void)qdl::tables::frame_to_string_matrix(*table);
    return 0;
  }
  auto parsed = parse_schema(node->schema);
  if (!parsed) return 0;
  if (!validate_array(*parsed, node->array)) return 0;
  ColumnView column(*parsed, node->array, 0, node->array.length);
  std::string text;
  for (std::int64_t row = 0; row < node->array.length; ++row) {
    text.clear();
    qdl::tables::append_cell_text(column, row, text);
  }
  return 0;
}
