// Key tuples: the values of a row's cells under some headings as one string,
// each value length first, so that tuples compare and hash as strings. Read
// from the parse, or from a record's text as the parser reads its cells.
// Internal to the KEY guard.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.hpp"
#include "text/model.hpp"
#include "text/parser.hpp"

namespace qdl::fix::detail {

// Appends one value to a tuple.
void append_value(std::string& tuple, std::string_view value);

// The hash of a tuple: hash_after over its values.
std::size_t tuple_hash(std::string_view tuple);

// The values of a tuple.
std::vector<std::string_view> tuple_values(std::string_view tuple);

// Whether every value of a tuple is blank (white space at most): such a
// row names no row, nor is named.
bool blank_tuple(std::string_view tuple);

// The places where two tuples of as many values differ.
std::vector<std::size_t> differing(std::string_view a, std::string_view b);

// A DATA row's tuple on `columns` of its group (a missing cell reads empty),
// and its hash (tuple_hash of that tuple, without making it).
std::string row_tuple(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns);
std::size_t row_hash(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns);
// Whether a DATA row's values on `columns` are `tuple` (read in place).
bool row_holds(const text::ParsedGroup& g, const text::DataRow& row, std::span<const std::size_t> columns,
               std::string_view tuple);

// The tuple of a DATA record's text on `columns` (counted after the row
// tag), read as the parser reads its cells. `spans` is scratch.
std::string record_tuple(std::string_view record, std::span<const std::size_t> columns,
                         std::vector<text::FieldSpan>& spans);
// The same into `tuple`, whose room is kept.
void read_record_tuple(std::string_view record, std::span<const std::size_t> columns,
                       std::vector<text::FieldSpan>& spans, std::string& tuple);

}  // namespace qdl::fix::detail
