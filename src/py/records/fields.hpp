// The field kinds of the group records as Python sees them: the conversion of a
// Python value into a field, one property getter and one property setter per
// kind (a property's closure is its FieldSlot), and what a record owns.
#pragma once

#include <span>
#include <string_view>

#include "common/enum_table.hpp"
#include "py/records/layout.hpp"

namespace qdl::py::records {

// The property getter of every field of kind K: a shared borrow, then the value
// as a new object (None when absent; the list itself for a child list).
template <FieldKind K>
PyObject* get_value(PyObject* self, void* closure);

// The property setter of every heading field of kind K: None makes the field
// absent, anything else is converted before the exclusive borrow is taken;
// deletion is refused.
template <FieldKind K>
int set_value(PyObject* self, PyObject* value, void* closure);

// Each kind's getter and setter, indexed by FieldKind. Child lists have no
// setter: the interpreter refuses their assignment and deletion.
struct FieldAccess {
  FieldKind kind;
  getter get;
  setter set;
};
inline constexpr FieldAccess kFieldAccess[] = {
    {FieldKind::Text, &get_value<FieldKind::Text>, &set_value<FieldKind::Text>},
    {FieldKind::Decimal, &get_value<FieldKind::Decimal>, &set_value<FieldKind::Decimal>},
    {FieldKind::Integer, &get_value<FieldKind::Integer>, &set_value<FieldKind::Integer>},
    {FieldKind::DateTime, &get_value<FieldKind::DateTime>, &set_value<FieldKind::DateTime>},
    {FieldKind::Bool, &get_value<FieldKind::Bool>, &set_value<FieldKind::Bool>},
    {FieldKind::ChildList, &get_value<FieldKind::ChildList>, nullptr},
};
static_assert(rows_match_enum(kFieldAccess, &FieldAccess::kind));

// A constructor argument (not None) converted into the staged record; a child
// list is stored as a new reference to the very list. False with the
// conversion's exception set (the caller adds the note naming the keyword).
bool stage_value(const FieldSlot& slot, PyObject* value, unsigned char* record);

// Releases what a record owns: the blocks of its long texts and its child
// lists (null ones skipped). Python code may run (a list's last reference).
void release_values(std::span<const FieldSlot> slots, unsigned char* record) noexcept;

// walk's code: a str (or subclass) seen as its UTF-8 form, valid while the str
// lives. False with the exception set.
bool code_from_py(PyObject* value, std::string_view& out);

// The interned name "walk", made once; a borrowed reference kept for the life
// of the process.
PyObject* walk_name();

}  // namespace qdl::py::records
