// enable_gzip_compression, disable_gzip_compression: the gzip threshold of the
// live back-end client.

#include "dodidod_wrap_lib/docstrings.hpp"
#include "entries.hpp"
#include "pyapi/args.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/gil.hpp"
#include "streaming_core/backend/client_state.hpp"

namespace dodidod::dodidod_wrap {
namespace {

PyObject* disable_gzip_compression(PyObject*, PyObject*) {
  return pyapi::boundary([]() -> PyObject* {
    // The back-end call is wrapped in without_gil, so the interpreter lock is not held while the
    // client's setting changes.
    pyapi::without_gil([] { streaming_core::backend::disable_gzip_compression(); });
    Py_RETURN_NONE;
  });
}

PyObject* enable_gzip_compression(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"threshold"};
    PyObject* arg[1] = {};
    // threshold is the only parameter; it can be passed by position or by keyword.
    if (!pyapi::parse_args({"enable_gzip_compression", kNames, 1, 1}, args, kwargs, arg)) return nullptr;
    // A value that is not a valid u64 returns null here, before the client is touched.
    auto threshold = pyapi::extract_u64(arg[0], "threshold");
    if (!threshold) return nullptr;
    pyapi::without_gil([&] { streaming_core::backend::enable_gzip_compression(*threshold); });
    Py_RETURN_NONE;
  });
}

}  // namespace

PyMethodDef disable_gzip_compression_def = {"disable_gzip_compression", disable_gzip_compression, METH_NOARGS,
                                            "disable_gzip_compression()\n--\n\n" DODIDOD_DOC_disable_gzip_compression};
// The same function-pointer cast as configure_def, needed because this function takes keyword
// arguments.
PyMethodDef enable_gzip_compression_def = {"enable_gzip_compression",
                                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(enable_gzip_compression)),
                                           METH_VARARGS | METH_KEYWORDS, "enable_gzip_compression(threshold)\n--\n\n" DODIDOD_DOC_enable_gzip_compression};

}  // namespace dodidod::dodidod_wrap
