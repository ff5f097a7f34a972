/*
 * Exposes the content typer to Python as two module functions and two read-only result types.
 * classify_content_type maps a MIME string to a category name. classify_and_decode_content checks
 * the bytes and optional hints, and answers an "ignore" result for names that is_internal_file
 * flags. Otherwise it runs unwrap_and_classify with the interpreter lock released and copies the
 * output into a ResultRecord. Each result object owns a heap copy of its record, and its getters
 * build new Python objects on every access. The configuration is rebuilt from the global settings
 * on every call, so a reconfiguration applies to the next call.
 */
#include "dodidod_wrap_lib/content_typer_bridge.hpp"

#include <optional>
#include <string>

#include "base_utils/log.hpp"
#include "content_typer/mime_classifier.hpp"
#include "content_typer/unwrap.hpp"
#include "dodidod_wrap_lib/docstrings.hpp"
#include "pyapi/args.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/gil.hpp"
#include "pyapi/object.hpp"
#include "dodidod_wrap_lib/content_typer_settings.hpp"
#include "dodidod_wrap_lib/py_record.hpp"

DODIDOD_LOG_MODULE("dodidod_wrap_lib::content_typer_bridge")

namespace dodidod::dodidod_wrap_lib {

namespace ct = content_typer;

namespace {

// Log target for the warning raised when an internal file is refused.
constexpr std::string_view kTarget = "dodidod::content_typer";

// ---- records and their Python objects --------------------------------------------

struct Metadata {
  // Set only when compression_kind_text yields a name for the output's compression kind; otherwise
  // the getter returns None.
  std::optional<std::string> compression_type;
  bool was_base64 = false;
  std::optional<std::string> original_mime;
  std::optional<std::string> pre_decode_sha256;
  // These defaults are what the ignored-file result reports, because it sets no metadata: not
  // base64, zero iterations, ratio 1.0.
  std::uint32_t unwrap_iterations = 0;
  double expansion_ratio = 1.0;
};

// Plain C++ copy of one classification, owned by a ResultObject; category holds the category's
// text rather than the enum.
struct ResultRecord {
  ct::ByteBuffer data;
  std::string mime_type;
  std::string charset;
  std::string category;
  std::optional<std::string> text;
  std::optional<ct::StructuredEntries> structured_data;
  Metadata metadata;
};

// Python object layout: the standard header followed by a pointer to a heap record, which
// wrap_record sets straight after allocation.
template <typename Record>
struct RecordObject {
  PyObject_HEAD
  Record* record;
};
using ResultObject = RecordObject<ResultRecord>;
using MetadataObject = RecordObject<Metadata>;

template <typename Record>
PyObject* wrap_record(pyapi::TypeCell& cell, Record record) {
  // On allocation failure no record is created, and nullptr goes back with the Python error left
  // as set.
  auto* object = allocate_instance<RecordObject<Record>>(cell);
  if (object == nullptr) return nullptr;
  // The record is moved onto the heap and from then on belongs to the object.
  object->record = new Record(std::move(record));
  return reinterpret_cast<PyObject*>(object);
}

pyapi::Object optional_text(const std::optional<std::string>& text) {
  return text ? pyapi::to_py(*text) : pyapi::Object::borrow(Py_None);
}

// One C getter is instantiated per field function, so Get is fixed at compile time; each access
// builds a fresh object from the record, and release passes its reference to the caller.
template <typename Record, pyapi::Object (*Get)(const Record&)>
PyObject* getter(PyObject* self, void*) {
  return pyapi::boundary([&]() -> PyObject* {
    return Get(*reinterpret_cast<RecordObject<Record>*>(self)->record).release();
  });
}

// ContentTyperMetadata

pyapi::Object meta_compression_type(const Metadata& m) { return optional_text(m.compression_type); }
pyapi::Object meta_was_base64(const Metadata& m) { return pyapi::to_py_bool(m.was_base64); }
pyapi::Object meta_original_mime(const Metadata& m) { return optional_text(m.original_mime); }
pyapi::Object meta_pre_decode_sha256(const Metadata& m) { return optional_text(m.pre_decode_sha256); }
pyapi::Object meta_unwrap_iterations(const Metadata& m) { return pyapi::to_py_unsigned(m.unwrap_iterations); }
pyapi::Object meta_expansion_ratio(const Metadata& m) { return pyapi::to_py(m.expansion_ratio); }

// Builds a getset entry whose docstring macro is named DODIDOD_DOC_<Class>_<name>; the setter slot
// is null, so every attribute is read-only.
#define DODIDOD_GETTER(Record, Class, name, fn) \
  {#name, getter<Record, fn>, nullptr, DODIDOD_DOC_##Class##_##name, nullptr}

// CPython reads getset entries up to the all-null terminator, so the last entry must stay last.
PyGetSetDef g_metadata_getset[] = {
    DODIDOD_GETTER(Metadata, ContentTyperMetadata, compression_type, meta_compression_type),
    DODIDOD_GETTER(Metadata, ContentTyperMetadata, was_base64, meta_was_base64),
    DODIDOD_GETTER(Metadata, ContentTyperMetadata, original_mime, meta_original_mime),
    DODIDOD_GETTER(Metadata, ContentTyperMetadata, pre_decode_sha256, meta_pre_decode_sha256),
    DODIDOD_GETTER(Metadata, ContentTyperMetadata, unwrap_iterations, meta_unwrap_iterations),
    DODIDOD_GETTER(Metadata, ContentTyperMetadata, expansion_ratio, meta_expansion_ratio),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// no_constructor in tp_new stops Python code from creating instances; only wrap_record makes them.
PyType_Slot g_metadata_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pyapi::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<MetadataObject>)},
    {Py_tp_getset, g_metadata_getset},
    {Py_tp_doc, const_cast<char*>(DODIDOD_DOC_ContentTyperMetadata)},
    {0, nullptr},
};
// The basic size covers the header plus the record pointer.
PyType_Spec g_metadata_spec = {"dodidod_wrap.ContentTyperMetadata", sizeof(MetadataObject), 0, Py_TPFLAGS_DEFAULT,
                               g_metadata_slots};
pyapi::TypeCell g_metadata_type(&g_metadata_spec);

// ContentTyperResult

pyapi::Object result_data(const ResultRecord& r) {
  // The data is exposed as a list of ints rather than bytes, so a buffer holding 0x41 0x42 reads
  // as [65, 66].
  const auto bytes = r.data.span();
  pyapi::Object list = pyapi::Object::steal(PyList_New(static_cast<Py_ssize_t>(bytes.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // PyList_SetItem steals the item's reference, so item is not released here; on an early
    // return, list still owns the partly filled list and drops it.
    PyObject* item = PyLong_FromLong(bytes[i]);
    if (item == nullptr) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}
pyapi::Object result_mime_type(const ResultRecord& r) { return pyapi::to_py(r.mime_type); }
pyapi::Object result_charset(const ResultRecord& r) { return pyapi::to_py(r.charset); }
pyapi::Object result_category(const ResultRecord& r) { return pyapi::to_py(r.category); }
pyapi::Object result_text(const ResultRecord& r) { return optional_text(r.text); }
pyapi::Object result_metadata(const ResultRecord& r) {
  // Each access copies the metadata into a new object, so two reads of result.metadata give two
  // distinct objects.
  return pyapi::Object::steal(wrap_record(g_metadata_type, r.metadata));
}
pyapi::Object result_structured_data(const ResultRecord& r) {
  // None when there is no structured data; otherwise a dict keyed by path, and a failed key, value
  // or insert returns an empty Object with the error set.
  if (!r.structured_data) return pyapi::Object::borrow(Py_None);
  pyapi::Object dict = pyapi::Object::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [path, value] : r.structured_data->entries()) {
    pyapi::Object key = pyapi::to_py(path);
    pyapi::Object item = pyapi::to_py(value);
    if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) return {};
  }
  return dict;
}

PyGetSetDef g_result_getset[] = {
    DODIDOD_GETTER(ResultRecord, ContentTyperResult, data, result_data),
    DODIDOD_GETTER(ResultRecord, ContentTyperResult, mime_type, result_mime_type),
    DODIDOD_GETTER(ResultRecord, ContentTyperResult, charset, result_charset),
    DODIDOD_GETTER(ResultRecord, ContentTyperResult, category, result_category),
    DODIDOD_GETTER(ResultRecord, ContentTyperResult, text, result_text),
    DODIDOD_GETTER(ResultRecord, ContentTyperResult, metadata, result_metadata),
    DODIDOD_GETTER(ResultRecord, ContentTyperResult, structured_data, result_structured_data),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef DODIDOD_GETTER

// Same pattern as the metadata type: no Python constructor, the record freed on dealloc, read-only
// getters.
PyType_Slot g_result_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pyapi::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ResultObject>)},
    {Py_tp_getset, g_result_getset},
    {Py_tp_doc, const_cast<char*>(DODIDOD_DOC_ContentTyperResult)},
    {0, nullptr},
};
PyType_Spec g_result_spec = {"dodidod_wrap.ContentTyperResult", sizeof(ResultObject), 0, Py_TPFLAGS_DEFAULT,
                             g_result_slots};
pyapi::TypeCell g_result_type(&g_result_spec);

// ---- functions ----------------------------------------------------------------------

PyObject* classify_content_type(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"mime_type"};
    PyObject* values[1] = {};
    // One name, and that one argument is required.
    if (!pyapi::parse_args({"classify_content_type", kNames, 1, 1}, args, kwargs, values)) return nullptr;
    // Every str has a category: text UTF-8 cannot hold is classified with
    // U+FFFD in its place, as are the hints below.
    auto mime = pyapi::extract_str_replacing(values[0], "mime_type");
    if (!mime) return nullptr;
    // The configuration is read on each call, so classification follows the current global
    // settings.
    const ct::ContentCategory category = ct::classify_mime(*mime, content_typer_config_from_global());
    return pyapi::to_py(ct::content_category_text(category)).release();
  });
}

// Returns a double optional: an empty outer value means a Python error is set, and an empty inner
// value means the argument was not given.
std::optional<std::optional<std::string>> optional_str(PyObject* value, std::string_view name) {
  if (!pyapi::given(value)) return std::optional<std::string>();
  auto text = pyapi::extract_str_replacing(value, name);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

PyObject* classify_and_decode_content(PyObject*, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"data", "content_type", "content_encoding", "filename", "is_base64"};
    PyObject* values[5] = {};
    if (!pyapi::parse_args({"classify_and_decode_content", kNames, 5, 1}, args, kwargs, values)) return nullptr;
    // Non-bytes data is refused; extract_bytes is called only so that it raises its type error,
    // and nullptr is returned.
    if (!PyBytes_Check(values[0])) return pyapi::extract_bytes(values[0], "data"), nullptr;
    auto content_type = optional_str(values[1], "content_type");
    if (!content_type) return nullptr;
    auto content_encoding = optional_str(values[2], "content_encoding");
    if (!content_encoding) return nullptr;
    auto filename = optional_str(values[3], "filename");
    if (!filename) return nullptr;
    // Stays false when is_base64 is omitted; any value that is passed, None included, goes through
    // extract_bool.
    bool is_base64 = false;
    if (values[4] != nullptr) {
      auto flag = pyapi::extract_bool(values[4], "is_base64");
      if (!flag) return nullptr;
      is_base64 = *flag;
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // A failure here leaves the Python error set.
    if (PyBytes_AsStringAndSize(values[0], &bytes, &size) != 0) return nullptr;
    // A bytes object never changes and the caller holds it for the call, so
    // it is read in place while the interpreter lock is released.
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size));

    // The configuration is built while the lock is still held, before the decoding runs without
    // it.
    const ct::ContentTyperConfig config = content_typer_config_from_global();
    // Internal files are turned away before any decoding; the result carries an unaltered copy of
    // the input with an empty charset and no text.
    if (*filename && is_internal_file(**filename)) {
      DLOG_WARN(kTarget,
                "Tazel internal file should not be passed to content_typer: {} -- returning ignore. Only "
                "body/keys/text files are processable.",
                **filename);
      ResultRecord ignored;
      ignored.data = ct::copy_to_buffer(data);
      ignored.mime_type = "application/octet-stream";
      ignored.category = "ignore";
      return wrap_record(g_result_type, std::move(ignored));
    }

    // Wrapped in optional so the lambda can assign it; it always holds a value once without_gil
    // returns.
    std::optional<std::expected<ct::ContentTyperOutput, ct::ContentTyperError>> outcome;
    // The work inside touches no Python objects; the hint strings are moved into the input.
    pyapi::without_gil([&] {
      outcome = ct::unwrap_and_classify({data, std::move(*content_type), std::move(*content_encoding),
                                         std::move(*filename), is_base64},
                                        config);
    });
    // Content typer errors surface as RuntimeError with the error's display text.
    if (!*outcome) return pyapi::raise(PyExc_RuntimeError, outcome->error().display());
    ct::ContentTyperOutput& out = **outcome;
    ResultRecord record;
    record.data = std::move(out.data);
    record.mime_type = std::move(out.mime_type);
    record.charset = std::move(out.charset);
    record.category = std::string(ct::content_category_text(out.category));
    record.text = std::move(out.text);
    record.structured_data = std::move(out.structured_data);
    if (auto kind = ct::compression_kind_text(out.compression_type)) record.metadata.compression_type = std::string(*kind);
    record.metadata.was_base64 = out.was_base64;
    record.metadata.original_mime = std::move(out.original_mime);
    record.metadata.pre_decode_sha256 = std::move(out.pre_decode_sha256);
    record.metadata.unwrap_iterations = out.unwrap_iterations;
    record.metadata.expansion_ratio = out.expansion_ratio;
    // The new result object takes ownership of the record.
    return wrap_record(g_result_type, std::move(record));
  });
}

}  // namespace

// Accessors through which module setup reaches the two result types.
pyapi::TypeCell& content_typer_result_type() { return g_result_type; }
pyapi::TypeCell& content_typer_metadata_type() { return g_metadata_type; }

// The "--" line lets Python's introspection read the text signature; the double cast is needed
// because the function takes keyword arguments and so does not match PyCFunction.
PyMethodDef classify_content_type_def = {
    "classify_content_type",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(classify_content_type)),
    METH_VARARGS | METH_KEYWORDS,
    "classify_content_type(mime_type)\n--\n\n" DODIDOD_DOC_classify_content_type};

// Its text signature shows every hint defaulting to None and is_base64 defaulting to False.
PyMethodDef classify_and_decode_content_def = {
    "classify_and_decode_content",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(classify_and_decode_content)),
    METH_VARARGS | METH_KEYWORDS,
    "classify_and_decode_content(data, content_type=None, content_encoding=None, filename=None, is_base64=False)\n"
    "--\n\n" DODIDOD_DOC_classify_and_decode_content};

}  // namespace dodidod::dodidod_wrap_lib
