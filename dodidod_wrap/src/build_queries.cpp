// build_info, get_compiled_features, get_max_log_level: values fixed at build time.

#include <array>

#include "build_values.hpp"
#include "dodidod_wrap_lib/docstrings.hpp"
#include "entries.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"

namespace dodidod::dodidod_wrap {
namespace {

constexpr const char* kProfile = "release";
constexpr const char* kPackage = "dodidod_wrap";

// The same four names feed both get_compiled_features and the "features" entry of build_info, so
// the two answers always agree; each call builds a new list.
pyapi::Object compiled_features() { return pyapi::to_py_list({"ae", "ruva-index", "content-typer", "debug"}); }

PyObject* get_compiled_features(PyObject*, PyObject*) {
  // release() hands the new list's reference to the caller instead of dropping it when the
  // temporary owner goes away.
  return pyapi::boundary([] { return compiled_features().release(); });
}

PyObject* get_max_log_level(PyObject*, PyObject*) {
  return pyapi::boundary([] { return pyapi::to_py("debug").release(); });
}

PyObject* build_info(PyObject*, PyObject*) {
  return pyapi::boundary([]() -> PyObject* {
    pyapi::Object dict = pyapi::Object::steal(PyDict_New());
    if (!dict) return nullptr;
    // Every value is converted before any insert, and a failed conversion leaves an empty owner in
    // its slot; the loop below checks for that before inserting anything.
    const std::array<std::pair<const char*, pyapi::Object>, 8> items{{
        {"git_commit", pyapi::to_py(build_values::kGitCommit)},
        {"git_dirty", pyapi::to_py_bool(build_values::kGitDirty)},
        {"build_date", pyapi::to_py(build_values::kBuildDate)},
        {"version", pyapi::to_py(build_values::kVersion)},
        {"features", compiled_features()},
        {"builder", pyapi::to_py(build_values::kBuilder)},
        {"profile", pyapi::to_py(kProfile)},
        {"package", pyapi::to_py(kPackage)},
    }};
    for (const auto& [key, value] : items) {
      // PyDict_SetItemString takes its own reference, so the array keeps its owners; on any
      // failure the partly filled dict is dropped with `dict` and null is returned.
      if (!value || PyDict_SetItemString(dict.get(), key, value.get()) != 0) return nullptr;
    }
    return dict.release();
  });
}

}  // namespace

// With METH_NOARGS the second argument is always null; the "name()\n--\n\n" prefix is the form
// CPython reads as the text signature shown by introspection.
PyMethodDef get_compiled_features_def = {"get_compiled_features", get_compiled_features, METH_NOARGS,
                                         "get_compiled_features()\n--\n\n" DODIDOD_DOC_get_compiled_features};
PyMethodDef get_max_log_level_def = {"get_max_log_level", get_max_log_level, METH_NOARGS,
                                     "get_max_log_level()\n--\n\n" DODIDOD_DOC_get_max_log_level};
PyMethodDef build_info_def = {"build_info", build_info, METH_NOARGS, "build_info()\n--\n\n" DODIDOD_DOC_build_info};

}  // namespace dodidod::dodidod_wrap
