#pragma once
// The one include of Python.h. The limited API version comes from the build
// (Py_LIMITED_API=0x030B0000), so every user sees the stable ABI only.

#ifndef Py_LIMITED_API
#error "pyapi must be built against the limited API"
#endif

#include <Python.h>
