#pragma once
// Python objects that own one C++ record through a `record` pointer: created
// from their type cell, the record deleted with the object.

#include "pyapi/python.hpp"
#include "pyapi/types.hpp"

namespace dodidod::dodidod_wrap_lib {

template <typename Object>
void dealloc_instance(PyObject* self) {
  auto* object = reinterpret_cast<Object*>(self);
  delete object->record;
  object->record = nullptr;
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
