#pragma once
// Python objects that own one C++ record through a `record` pointer: created
// from their type cell, the record deleted with the object.

#include <type_traits>
#include <utility>

#include "pyapi/python.hpp"
#include "pyapi/types.hpp"

namespace dodidod::dodidod_wrap_lib {

// Deletes the record; a type whose records are better freed otherwise passes
// its own `release`.
template <typename Record>
void delete_record(Record* record) {
  delete record;
}

template <typename Object, auto release = delete_record<std::remove_pointer_t<decltype(Object::record)>>>
void dealloc_instance(PyObject* self) {
  auto* object = reinterpret_cast<Object*>(self);
  release(std::exchange(object->record, nullptr));
  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

template <typename Object>
Object* allocate_instance(pyapi::TypeCell& cell) {
  PyTypeObject* type = cell.get_or_abort();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return reinterpret_cast<Object*>(alloc(type, 0));
}

}  // namespace dodidod::dodidod_wrap_lib
