/*
 * Defines the process-wide interned attribute names, each made once through its own cell on first
 * request.
 */
#include "process_cell.hpp"

#include "ref.hpp"

namespace quorvanet::binding {

InternedName name_all("__all__");
InternedName name_name("__name__");
InternedName name_add_note("add_note");

PyObject* InternedName::get() {
    // A failed intern returns null with an exception set and leaves the cell empty, so a later
    // call tries again.
    return cell_.get([this] { return created(PyUnicode_InternFromString(text_)); });
}

}  // namespace quorvanet::binding
