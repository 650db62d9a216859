// The AGS4 text layer: decoding, the parser and the parsed-document model,
// the document builder, AGS data types and value formatting, raw group reading
// and its renderings, and documents read from files (the reading itself and
// staged writes are src/files). This header gathers the concern headers;
// include a single one where that is all a file needs.
#pragma once

#include "text/builder.hpp"
#include "text/document.hpp"
#include "text/encoding.hpp"
#include "text/format.hpp"
#include "text/model.hpp"
#include "text/parser.hpp"
#include "text/raw_groups.hpp"
#include "text/render.hpp"
#include "text/types.hpp"
