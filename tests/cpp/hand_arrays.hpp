// Hand-built foreign schemas and arrays for the consumer tests: plain structs
// pointing at test-owned buffers, with a release callback that only marks them
// released, so a test can break any field it likes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "arrow/arrow.hpp"

namespace qdl::arrow::testing {

inline void mark_released(ArrowSchema* s) { s->release = nullptr; }
inline void mark_released(ArrowArray* a) { a->release = nullptr; }

struct HandSchema {
  std::string format, name;
  std::vector<ArrowSchema*> kids;
  ArrowSchema raw{};
  HandSchema(std::string f, std::string n = "", std::vector<HandSchema*> children = {})
      : format(std::move(f)), name(std::move(n)) {
    for (HandSchema* c : children) kids.push_back(&c->raw);
    raw.format = format.c_str();
    raw.name = name.c_str();
    raw.flags = kFlagNullable;
    raw.n_children = static_cast<std::int64_t>(kids.size());
    raw.children = kids.empty() ? nullptr : kids.data();
    raw.release = &mark_released;
  }
  HandSchema(const HandSchema&) = delete;
};

struct HandArray {
  std::vector<const void*> bufs;
  std::vector<ArrowArray*> kids;
  ArrowArray raw{};
  HandArray(std::int64_t length, std::vector<const void*> buffers, std::vector<HandArray*> children = {},
            std::int64_t null_count = 0, std::int64_t offset = 0)
      : bufs(std::move(buffers)) {
    for (HandArray* c : children) kids.push_back(&c->raw);
    raw.length = length;
    raw.null_count = null_count;
    raw.offset = offset;
    raw.n_buffers = static_cast<std::int64_t>(bufs.size());
    raw.n_children = static_cast<std::int64_t>(kids.size());
    raw.buffers = bufs.empty() ? nullptr : bufs.data();
    raw.children = kids.empty() ? nullptr : kids.data();
    raw.release = &mark_released;
  }
  HandArray(const HandArray&) = delete;
};

}  // namespace qdl::arrow::testing
