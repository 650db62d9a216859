// The standard-dictionary subsystem's public surface, one header per concern:
//
//   standard.hpp      editions, the static tables, DictionaryView and its lookups
//   edition.hpp       Resolution and resolve_edition (forced edition / TRAN_AGS)
//   registry.hpp      the union registry and the registry JSON forms
//   custom.hpp        JSON dictionaries, load_custom_dictionary, EffectiveDictionary,
//                     and the heading queries over a view plus a file's DICT
//   file_dict.hpp     a document's own DICT definitions (FileDict)
//   recode.hpp        recode maps, case standardisation, edits and collisions
//   closeness.hpp     edit distance and "did you mean" ranking
//   modes.hpp         the option enumerations and their texts
//   host_options.hpp  the edition, emit-mode and custom-dictionary options
//
// Engines above this one (validate, write, cert) and the Python surface use it;
// it never includes Python and never throws for input.
#pragma once

#include "dict/closeness.hpp"
#include "dict/custom.hpp"
#include "dict/edition.hpp"
#include "dict/file_dict.hpp"
#include "dict/host_options.hpp"
#include "dict/modes.hpp"
#include "dict/recode.hpp"
#include "dict/registry.hpp"
#include "dict/standard.hpp"
