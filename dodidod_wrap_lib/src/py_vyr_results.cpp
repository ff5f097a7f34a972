/*
 * Defines two Python types over C++ records. VyrResults has read-only attributes that convert
 * fields of a heap VyrResultsRecord on each access, and methods that merge fingerprints or write
 * an index file. LazyFingerprints is a read-only mapping over a shared fingerprint map. Each
 * VyrResults access first takes a borrow on the object's BorrowCell: shared for reads, exclusive
 * for merges. Heavy work runs with the interpreter lock released while that borrow keeps the
 * record steady. Merges swap in a new map under a mutex that is settled around forks, and
 * deallocation weighs a record to decide whether it is freed at once or handed to
 * destroy_without_gil.
 */
#include "dodidod_wrap_lib/py_vyr_results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "base_utils/fork_watch.hpp"
#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "dodidod_wrap_lib/docstrings.hpp"
#include "dodidod_wrap_lib/py_borrows.hpp"
#include "dodidod_wrap_lib/py_json.hpp"
#include "dodidod_wrap_lib/py_record.hpp"
#include "pyapi/args.hpp"
#include "pyapi/convert.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/gil.hpp"
#include "pyapi/object.hpp"
#include "roaring_index/ruva_reader.hpp"
#include "roaring_index/ruva_writer.hpp"

DODIDOD_LOG_MODULE("dodidod_wrap_lib::py_vyr_results")

namespace dodidod::dodidod_wrap_lib {
namespace {

constexpr std::string_view kTarget = "dodidod::py_vyr_results";

// ---- conversions ------------------------------------------------------------------

pyapi::Object bytes_of(std::span<const std::uint8_t> bytes) {
  return pyapi::to_py_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

pyapi::Object optional_text(const std::optional<std::string>& text) {
  if (!text) return pyapi::Object::borrow(Py_None);
  return pyapi::to_py(*text);
}

pyapi::Object optional_json(const std::optional<nlohmann::json>& value) {
  if (!value) return pyapi::Object::borrow(Py_None);
  return pyapi::Object::steal(json_to_py(*value));
}

// Takes both objects by value, so their references are dropped on return. Gives false when either
// object is empty or PyDict_SetItem fails.
bool set_item(PyObject* dict, pyapi::Object key, pyapi::Object value) {
  return key && value && PyDict_SetItem(dict, key.get(), value.get()) == 0;
}

pyapi::Object u64_list(const std::vector<std::uint64_t>& values) {
  // PyList_New fills the slots with NULL, and PyList_SetItem steals the item's reference, hence
  // release(). An early return drops the half-filled list.
  pyapi::Object list = pyapi::Object::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < values.size(); ++i) {
    pyapi::Object item = pyapi::to_py_unsigned(values[i]);
    if (!item) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

pyapi::Object obo_dict(const VyrObo& obo) {
  pyapi::Object dict = pyapi::Object::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), pyapi::to_py("obo.user.name"), pyapi::to_py(obo.user_name)) ||
      !set_item(dict.get(), pyapi::to_py("obo.api.id"), pyapi::to_py(obo.api_id))) {
    return {};
  }
  // The redaction list is added only when it has entries, so an empty one leaves the key absent
  // rather than mapping to an empty list.
  if (!obo.redact_nmers.empty() &&
      !set_item(dict.get(), pyapi::to_py("obo.redact.nmers"), u64_list(obo.redact_nmers))) {
    return {};
  }
  return dict;
}

// ---- VyrResults -------------------------------------------------------------------

struct VyrResultsObject {
  // record is owned by the object and freed through release_vyr_record on dealloc. borrow keeps a
  // merge from changing the record while another call reads it.
  PyObject_HEAD
  VyrResultsRecord* record;
  base_utils::BorrowCell borrow;
};

using Getter = pyapi::Object (*)(const VyrResultsRecord&);

// The shared getter behind every attribute. closure is the field's Getter from the table below,
// and a shared borrow is held while that getter converts. An empty Object from a failed build
// becomes nullptr with the error set.
PyObject* get_field(PyObject* self, void* closure) {
  return pyapi::boundary([&]() -> PyObject* {
    auto* object = reinterpret_cast<VyrResultsObject*>(self);
    auto borrow = take_borrows({{&object->borrow, false}});
    if (!borrow) return nullptr;
    return reinterpret_cast<Getter>(closure)(*object->record).release();
  });
}

pyapi::Object get_sha256(const VyrResultsRecord& r) { return bytes_of(r.sha256); }
// A null block appears as empty bytes, so the list has one entry per block.
pyapi::Object get_input_blocks(const VyrResultsRecord& r) {
  const auto& blocks = r.input_blocks;
  pyapi::Object list = pyapi::Object::steal(PyList_New(static_cast<Py_ssize_t>(blocks.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    pyapi::Object item = blocks[i] ? bytes_of(*blocks[i]) : pyapi::to_py_bytes({});
    if (!item) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}
pyapi::Object get_input_bytes(const VyrResultsRecord& r) { return pyapi::to_py_unsigned(r.input_bytes); }
pyapi::Object get_json(const VyrResultsRecord& r) {
  if (!r.json) return pyapi::Object::borrow(Py_None);
  return pyapi::Object::steal(json_pairs_to_py(*r.json));
}
// An empty map for records without fingerprints, so the attribute is {} rather than None.
const FingerprintMap g_no_fingerprints;

// Unlike raw_fingerprints, a missing map gives an empty dict here. The whole map is converted
// again on every access.
pyapi::Object get_fingerprints(const VyrResultsRecord& r) {
  const FingerprintMap& kEmpty = g_no_fingerprints;
  return pyapi::Object::steal(fingerprints_to_dict(r.fingerprints ? *r.fingerprints : kEmpty));
}
pyapi::Object get_json_value_paths(const VyrResultsRecord& r) {
  pyapi::Object dict = pyapi::Object::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [nmer, path] : r.json_value_paths) {
    if (!set_item(dict.get(), pyapi::to_py_unsigned(nmer), pyapi::to_py(path))) return {};
  }
  return dict;
}
pyapi::Object get_obo(const VyrResultsRecord& r) {
  if (!r.obo) return pyapi::Object::borrow(Py_None);
  return obo_dict(*r.obo);
}
pyapi::Object get_index_filename(const VyrResultsRecord& r) { return optional_text(r.index_filename); }
pyapi::Object get_ruva_filename(const VyrResultsRecord& r) { return optional_text(r.ruva_filename); }
pyapi::Object get_raw_fingerprints(const VyrResultsRecord& r) {
  if (!r.raw_fingerprints) return pyapi::Object::borrow(Py_None);
  return pyapi::Object::steal(fingerprints_to_dict(*r.raw_fingerprints));
}
pyapi::Object get_raw_index_filename(const VyrResultsRecord& r) { return optional_text(r.raw_index_filename); }
pyapi::Object get_raw_ruva_filename(const VyrResultsRecord& r) { return optional_text(r.raw_ruva_filename); }
pyapi::Object get_nmer_to_edges(const VyrResultsRecord& r) {
  pyapi::Object dict = pyapi::Object::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [nmer, edges] : r.nmer_to_edges) {
    if (!set_item(dict.get(), pyapi::to_py_unsigned(nmer), pyapi::to_py_list(edges))) return {};
  }
  return dict;
}
pyapi::Object get_edge_to_auth(const VyrResultsRecord& r) {
  pyapi::Object dict = pyapi::Object::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [edge, auth] : r.edge_to_auth) {
    if (!set_item(dict.get(), pyapi::to_py(edge), pyapi::Object::steal(json_to_py(auth)))) return {};
  }
  return dict;
}
pyapi::Object get_redacted_content(const VyrResultsRecord& r) {
  const auto& content = r.redacted_content;
  if (!content) return pyapi::Object::borrow(Py_None);
  // A single block is copied straight. Several blocks are joined into one bytes object of
  // content.size() bytes, with empty blocks skipped.
  if (content.blocks().size() == 1) return bytes_of(*content.blocks().front());
  // The blocks go straight into the bytes object: the one copy Python needs.
  pyapi::Object bytes =
      pyapi::Object::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(content.size())));
  if (!bytes) return {};
  char* out = PyBytes_AsString(bytes.get());
  if (out == nullptr) return {};
  for (const auto& block : content.blocks()) {
    if (block->empty()) continue;
    std::memcpy(out, block->data(), block->size());
    out += block->size();
  }
  return bytes;
}
pyapi::Object get_enriched_results(const VyrResultsRecord& r) { return optional_json(r.enriched_results); }

// Each entry has no setter, so every attribute is read-only. The getter's address travels in the
// closure pointer to get_field.
#define DODIDOD_FIELD(name) \
  { #name, get_field, nullptr, DODIDOD_DOC_VyrResults_##name, reinterpret_cast<void*>(&get_##name) }

PyGetSetDef g_vyr_getset[] = {
    DODIDOD_FIELD(sha256),
    DODIDOD_FIELD(input_blocks),
    DODIDOD_FIELD(input_bytes),
    DODIDOD_FIELD(json),
    DODIDOD_FIELD(fingerprints),
    DODIDOD_FIELD(json_value_paths),
    DODIDOD_FIELD(obo),
    DODIDOD_FIELD(index_filename),
    DODIDOD_FIELD(ruva_filename),
    DODIDOD_FIELD(raw_fingerprints),
    DODIDOD_FIELD(raw_index_filename),
    DODIDOD_FIELD(raw_ruva_filename),
    DODIDOD_FIELD(nmer_to_edges),
    DODIDOD_FIELD(edge_to_auth),
    DODIDOD_FIELD(redacted_content),
    DODIDOD_FIELD(enriched_results),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef DODIDOD_FIELD

// Accepts VyrResults and its subclasses through PyObject_TypeCheck. Otherwise it raises an
// argument error that names the parameter: passing 3 gives "'int' object cannot be converted to
// 'VyrResults'".
VyrResultsObject* as_vyr(PyObject* object, const char* name) {
  PyTypeObject* type = vyr_results_type().get_or_abort();
  if (!PyObject_TypeCheck(object, type)) {
    std::string got;
    if (!pyapi::type_name(object, got)) got = "object";
    pyapi::raise_argument_error(name, fmt::format("'{}' object cannot be converted to 'VyrResults'", got));
    return nullptr;
  }
  return reinterpret_cast<VyrResultsObject*>(object);
}

// Where a merge's changes to a record land, the map and the count together,
// under a lock every fork waits for: a forked child copies the record as it
// was before the merge or after it, never with one change and not the other.
struct MergeLanding {
  std::mutex mutex;
  void lock_for_fork() { mutex.lock(); }
  void unlock_after_fork() { mutex.unlock(); }
  void renew_after_fork() { base_utils::renew_after_fork(mutex); }
};

MergeLanding& merge_landing() {
  static constinit base_utils::MadeOnce<MergeLanding> part;
  // Built once and registered with settled_around_forks, so the fork hooks in its methods run for
  // this one instance.
  return part.get([] { return base_utils::settled_around_forks(new MergeLanding()); });
}

// Made at load, so every fork settles it: a merge landing during the first
// fork is whole in the child as well.
[[maybe_unused]] MergeLanding& g_merge_landing_at_load = merge_landing();

// Run with the interpreter lock let go: the map it replaces, when no one else
// shares it, is freed there too.
void land_merge(VyrResultsRecord& record, SharedFingerprints merged, std::uint64_t more_input_bytes) {
  // replaced lives outside the locked block, so dropping the old map, perhaps as its last owner,
  // happens after the mutex is released.
  SharedFingerprints replaced;
  {
    std::lock_guard hold(merge_landing().mutex);
    replaced = std::exchange(record.fingerprints, std::move(merged));
    record.input_bytes += more_input_bytes;
  }
}

PyObject* merge_fingerprints(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"other"};
    PyObject* arg[1];
    // Exactly one argument, other, given by position or by keyword.
    if (!pyapi::parse_args({"merge_fingerprints", kNames, 1, 1}, args, kwargs, arg)) return nullptr;
    auto* object = reinterpret_cast<VyrResultsObject*>(self);
    VyrResultsObject* other = as_vyr(arg[0], "other");
    if (other == nullptr) return nullptr;
    // Both at once or neither: two calls merging two results into each other
    // never hold one each while they wait for the other.
    auto borrows = take_borrows({{&object->borrow, true}, {&other->borrow, false}});
    if (!borrows) return nullptr;

    VyrResultsRecord& record = *object->record;
    const VyrResultsRecord& from = *other->record;
    // Refuses before any change when the sum would wrap. With record.input_bytes at 10 and other's
    // at 2^64-5, 2^64-5 is greater than 2^64-11, so OverflowError is raised.
    if (from.input_bytes > std::numeric_limits<std::uint64_t>::max() - record.input_bytes) {
      return pyapi::raise(PyExc_OverflowError,
                          fmt::format("input_bytes would pass {} ({} + {})", std::numeric_limits<std::uint64_t>::max(),
                                      record.input_bytes, from.input_bytes));
    }
    // The borrows keep both records as they are; other threads' calls on
    // other results go on meanwhile.
    std::uint64_t added = 0;
    pyapi::without_gil([&] {
      // A copy of self's map: keys already present keep self's chunk, and only missing keys come
      // from other. With self holding {1, 2} and other {2, 3}, nmer 3 is added and the call
      // returns 1.
      auto merged = std::make_shared<FingerprintMap>(record.fingerprints ? *record.fingerprints : FingerprintMap());
      if (from.fingerprints) {
        for (const auto& [nmer, chunk] : *from.fingerprints) {
          if (!merged->contains(nmer)) {
            merged->insert_or_assign(nmer, chunk);
            ++added;
          }
        }
      }
      // input_bytes grows by other's count even when no nmer was added.
      land_merge(record, std::move(merged), from.input_bytes);
    });
    return pyapi::to_py_unsigned(added).release();
  });
}

struct MergedIndex {
  SharedFingerprints fingerprints;
  std::uint64_t added = 0;
};

// The fingerprints with the chunk ids of an index file added; plain C++, run
// with the interpreter lock released.
std::expected<MergedIndex, std::string> merge_index_file(const SharedFingerprints& current, const std::string& path) {
  // A failure to open or read gives its display text, and nothing is changed in that case.
  auto reader = roaring_index::RuvaReader::open(path);
  if (!reader) return std::unexpected(fmt::format("Failed to open RUVA file: {}", reader.error().display()));
  auto documents = roaring_index::read_ruva_documents(*reader);
  if (!documents)
    return std::unexpected(fmt::format("Failed to read RUVA documents: {}", documents.error().display()));
  auto merged = std::make_shared<FingerprintMap>(current ? *current : FingerprintMap());
  std::uint64_t added = 0;
  // Documents that share a chunk list add nothing after the first.
  std::unordered_set<const void*> merged_lists;
  for (const auto& document : *documents) {
    // Lists are told apart by pointer, so two documents with equal but separate lists are both
    // walked; the second adds no new ids.
    if (!merged_lists.insert(document.chunks.get()).second) continue;
    for (roaring_index::ChunkId id : *document.chunks) {
      if (!merged->contains(id)) {
        // Ids from the index get an empty chunk; existing entries keep theirs.
        merged->insert_or_assign(id, {});
        ++added;
      }
    }
  }
  roaring_index::release_ruva_documents(std::move(*documents));
  return MergedIndex{std::move(merged), added};
}

// Takes the exclusive borrow before reading the path. The merge and its landing both run without
// the interpreter lock, and input_bytes is left unchanged. A read failure raises OSError.
PyObject* merge_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"ruva_path"};
    PyObject* arg[1];
    if (!pyapi::parse_args({"merge_index", kNames, 1, 1}, args, kwargs, arg)) return nullptr;
    auto* object = reinterpret_cast<VyrResultsObject*>(self);
    auto exclusive = take_borrows({{&object->borrow, true}});
    if (!exclusive) return nullptr;
    auto path = pyapi::extract_str(arg[0], "ruva_path");
    if (!path) return nullptr;
    // The exclusive borrow keeps every other caller off the record meanwhile.
    VyrResultsRecord& record = *object->record;
    std::expected<MergedIndex, std::string> merged;
    pyapi::without_gil([&] {
      merged = merge_index_file(record.fingerprints, *path);
      if (merged) land_merge(record, std::move(merged->fingerprints), 0);
    });
    if (!merged) return pyapi::raise(PyExc_OSError, merged.error());
    return pyapi::to_py_unsigned(merged->added).release();
  });
}

// Lowercase two-digit hex per byte: {0x0a, 0xff} gives "0aff". The result names the index after
// sha256.
std::string hex(const ByteVector& bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) fmt::format_to(std::back_inserter(text), "{:02x}", byte);
  return text;
}

PyObject* write_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pyapi::boundary([&]() -> PyObject* {
    static const char* const kNames[] = {"output_path", "file_suffix"};
    PyObject* arg[2];
    // Two arguments, one of them required. Unless file_suffix is given, the suffix stays ".rbixb".
    if (!pyapi::parse_args({"write_index", kNames, 2, 1}, args, kwargs, arg)) return nullptr;
    auto* object = reinterpret_cast<VyrResultsObject*>(self);
    auto shared = take_borrows({{&object->borrow, false}});
    if (!shared) return nullptr;
    auto output_path = pyapi::extract_str(arg[0], "output_path");
    if (!output_path) return nullptr;
    std::string suffix = ".rbixb";
    if (pyapi::given(arg[1])) {
      auto given = pyapi::extract_str(arg[1], "file_suffix");
      if (!given) return nullptr;
      suffix = std::move(*given);
    }
    // The shared borrow keeps the record as it is while the file is written
    // with the interpreter lock released.
    const VyrResultsRecord& record = *object->record;
    std::expected<std::string, roaring_index::IndexError> written;
    pyapi::without_gil([&] {
      // Ids follow the map's iteration order. An absent map writes an index with no ids.
      std::vector<std::uint64_t> ids;
      if (record.fingerprints) {
        ids.reserve(record.fingerprints->size());
        for (const auto& entry : *record.fingerprints) ids.push_back(entry.first);
      }
      const std::string name = hex(record.sha256);
      written = roaring_index::write_ruva_file({ids, name, *output_path, suffix, ids.size(), ids.size()});
    });
    if (!written) {
      return pyapi::raise(PyExc_OSError, fmt::format("Failed to write RUVA file: {}", written.error().display()));
    }
    // Returns the text that write_ruva_file gives back.
    return pyapi::to_py(*written).release();
  });
}

// The double cast through void(*)() passes a three-argument function as a PyCFunction, and
// METH_KEYWORDS makes CPython call it with kwargs. The "name($self, ...)\n--\n\n" prefix is
// CPython's text signature form, which it reads into __text_signature__.
PyMethodDef g_vyr_methods[] = {
    {"merge_fingerprints", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(merge_fingerprints)),
     METH_VARARGS | METH_KEYWORDS, "merge_fingerprints($self, other)\n--\n\n" DODIDOD_DOC_VyrResults_merge_fingerprints},
    {"merge_index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(merge_index)),
     METH_VARARGS | METH_KEYWORDS, "merge_index($self, ruva_path)\n--\n\n" DODIDOD_DOC_VyrResults_merge_index},
    {"write_index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_index)),
     METH_VARARGS | METH_KEYWORDS, "write_index($self, output_path, file_suffix=None)\n--\n\n" DODIDOD_DOC_VyrResults_write_index},
    {nullptr, nullptr, 0, nullptr},
};

// About the heap a record holds, from sizes its parts keep, so that it costs
// little in the dealloc: the blocks, the chunk bytes and entries of the
// fingerprint maps (as merges grew them), the other maps' entries and the
// redacted content. Shared parts count whole.
std::size_t record_weight(const VyrResultsRecord& record) {
  constexpr std::size_t kBlock = 64;      // a block's own share and control block
  constexpr std::size_t kEntry = 48;      // an entry of a flat map with its index slots
  constexpr std::size_t kJsonPair = 96;   // a kept pair with its path
  constexpr std::size_t kNode = 160;      // a node of a map of texts or JSON values
  // Worked case: a record holding only one 1,000-byte block and nothing else weighs
  // sizeof(VyrResultsRecord) + 64 + 1,000.
  std::size_t weight = sizeof(VyrResultsRecord) + record.redacted_content.size();
  for (const SharedBytes& block : record.input_blocks) weight += kBlock + (block ? block->size() : 0);
  for (const FingerprintMap* map : {record.fingerprints.get(), record.raw_fingerprints.get()}) {
    if (map != nullptr) weight += map->stored_bytes() + map->size() * kEntry;
  }
  if (record.json) weight += record.json->size() * kJsonPair;
  weight += record.json_value_paths.size() * kEntry;
  weight += (record.nmer_to_edges.size() + record.edge_to_auth.size()) * kNode;
  if (record.enriched_results) weight += record.enriched_results->size() * kNode;
  return weight;
}

// A record is freed where the interpreter lock is let go rather than in the
// hold between two calls that other threads wait on: by the next call of any
// thread, or soon by the thread that frees such records. A large one's
// freeing is small beside what made it, and its memory goes at once.
constexpr std::size_t kFreedLaterUpTo = std::size_t{1} << 20;

// Null is ignored. Above 2^20 of weight the record is deleted here, with the lock held. At or
// below it, such as a weight of 100,000, the record goes to destroy_without_gil along with its
// weight.
void release_vyr_record(VyrResultsRecord* record) {
  if (record == nullptr) return;
  const std::size_t weight = record_weight(*record);
  if (weight > kFreedLaterUpTo) {
    delete record;
    return;
  }
  pyapi::destroy_without_gil(
      record, [](void* kept) { delete static_cast<VyrResultsRecord*>(kept); }, weight);
}

// no_constructor keeps Python code from creating instances; objects are made by build_vyr_results.
PyType_Slot g_vyr_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pyapi::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<VyrResultsObject, release_vyr_record>)},
    {Py_tp_getset, g_vyr_getset},
    {Py_tp_methods, g_vyr_methods},
    {Py_tp_doc, const_cast<char*>(DODIDOD_DOC_VyrResults)},
    {0, nullptr},
};
PyType_Spec g_vyr_spec = {"dodidod_wrap.VyrResults", sizeof(VyrResultsObject), 0, Py_TPFLAGS_DEFAULT,
                          g_vyr_slots};
pyapi::TypeCell g_vyr_type(&g_vyr_spec);

// ---- LazyFingerprints ---------------------------------------------------------------

struct LazyRecord {
  // fingerprints is never null after make_lazy_fingerprints, so the methods dereference it without
  // a check. cache is held through a shared_ptr and guarded by its own mutex.
  SharedFingerprints fingerprints;
  // Chunks already handed out by item access; owns one reference each.
  struct Cache {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, pyapi::Object> entries;
  };
  std::shared_ptr<Cache> cache;
  // Entry count above which values() and items() log a warning.
  std::size_t warn_threshold;
};

struct LazyObject {
  PyObject_HEAD
  LazyRecord* record;
  base_utils::BorrowCell borrow;
};

template <typename F>
PyObject* with_lazy(PyObject* self, F&& body) {
  return pyapi::boundary([&]() -> PyObject* {
    auto* object = reinterpret_cast<LazyObject*>(self);
    auto borrow = take_borrows({{&object->borrow, false}});
    if (!borrow) return nullptr;
    return body(*object->record);
  });
}

std::optional<std::uint64_t> key_argument(PyObject* value, const char* name) {
  // Only int and its subclasses pass, so True counts as 1. A negative value, such as -1, or one of
  // 2^64 and above raises OverflowError from the conversion.
  if (!PyLong_Check(value)) {
    std::string got;
    if (!pyapi::type_name(value, got)) got = "object";
    pyapi::raise_argument_error(name, fmt::format("'{}' object cannot be interpreted as an integer", got));
    return std::nullopt;
  }
  unsigned long long key = PyLong_AsUnsignedLongLong(value);
  if (key == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(key);
}

// The mapping length slot. A size past PY_SSIZE_T_MAX raises OverflowError and returns -1, the
// slot's error value.
Py_ssize_t lazy_length(PyObject* self) {
  auto* object = reinterpret_cast<LazyObject*>(self);
  const std::size_t size = object->record->fingerprints->size();
  if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetNone(PyExc_OverflowError);
    return -1;
  }
  return static_cast<Py_ssize_t>(size);
}

PyObject* lazy_subscript(PyObject* self, PyObject* key_object) {
  // Checks the cache first, then the map. A found chunk's bytes object is stored in the cache, so
  // later lookups of that key return the same object. A missing key raises KeyError, such as "Key
  // 7 not found".
  return with_lazy(self, [&](LazyRecord& record) -> PyObject* {
    auto key = key_argument(key_object, "key");
    if (!key) return nullptr;
    {
      // The cache mutex is held only around cache access, never while bytes are being built.
      std::lock_guard lock(record.cache->mutex);
      if (auto found = record.cache->entries.find(*key); found != record.cache->entries.end()) {
        return found->second.clone().release();
      }
    }
    auto found = record.fingerprints->find(*key);
    if (found == record.fingerprints->end()) return pyapi::raise(PyExc_KeyError, fmt::format("Key {} not found", *key));
    pyapi::Object chunk = bytes_of(found->second);
    if (!chunk) return nullptr;
    // One reference goes to the cache and the other to the caller.
    pyapi::Object kept = chunk.clone();
    {
      std::lock_guard lock(record.cache->mutex);
      record.cache->entries.insert_or_assign(*key, std::move(kept));
    }
    return chunk.release();
  });
}

// Returns 1, 0, or -1 with an error set. A key that is not a valid unsigned 64-bit int raises
// rather than answering False.
int lazy_contains(PyObject* self, PyObject* key_object) {
  return pyapi::boundary_status([&] {
    auto* object = reinterpret_cast<LazyObject*>(self);
    auto key = key_argument(key_object, "key");
    if (!key) return -1;
    return object->record->fingerprints->contains(*key) ? 1 : 0;
  });
}

void warn_when_large(const LazyRecord& record, const char* alternative) {
  const std::size_t count = record.fingerprints->size();
  if (count > record.warn_threshold) {
    DLOG_WARN(kTarget,
              "Converting {} fingerprints to Python. Consider using {}() or get_batch() for better performance.",
              count, alternative);
  }
}

template <typename Item>
PyObject* build_list(const FingerprintMap& map, Item&& item) {
  pyapi::Object list = pyapi::Object::steal(PyList_New(static_cast<Py_ssize_t>(map.size())));
  if (!list) return nullptr;
  Py_ssize_t index = 0;
  for (const auto& entry : map) {
    pyapi::Object value = item(entry);
    if (!value) return nullptr;
    PyList_SetItem(list.get(), index++, value.release());
  }
  return list.release();
}

PyObject* lazy_keys(PyObject* self, PyObject*) {
  return with_lazy(self, [&](LazyRecord& record) {
    return build_list(*record.fingerprints, [](const auto& entry) { return pyapi::to_py_unsigned(entry.first); });
  });
}

PyObject* lazy_values(PyObject* self, PyObject*) {
  return with_lazy(self, [&](LazyRecord& record) {
    // values() and items() warn past warn_threshold, while keys() builds its list without a
    // warning.
    warn_when_large(record, "iter_values");
    return build_list(*record.fingerprints, [](const auto& entry) { return bytes_of(entry.second); });
  });
}

PyObject* lazy_items(PyObject* self, PyObject*) {
  return with_lazy(self, [&](LazyRecord& record) {
    warn_when_large(record, "iter_items");
    return build_list(*record.fingerprints, [](const auto& entry) -> pyapi::Object {
      pyapi::Object key = pyapi::to_py_unsigned(entry.first);
      pyapi::Object value = bytes_of(entry.second);
      if (!key || !value) return {};
      return pyapi::Object::steal(PyTuple_Pack(2, key.get(), value.get()));
    });
  });
}

PyObject* lazy_get_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_lazy(self, [&](LazyRecord& record) -> PyObject* {
    static const char* const kNames[] = {"start_index", "end_index"};
    PyObject* arg[2];
    if (!pyapi::parse_args({"get_batch", kNames, 2, 2}, args, kwargs, arg)) return nullptr;
    auto start = key_argument(arg[0], "start_index");
    if (!start) return nullptr;
    auto end_index = key_argument(arg[1], "end_index");
    if (!end_index) return nullptr;
    // Positions follow iteration order and form the half-open range [start, end), with end clamped
    // to the size. Start 2 and end 5 on four entries give positions 2 and 3, and a start at or
    // past the end gives {}.
    const std::uint64_t end = std::min<std::uint64_t>(*end_index, record.fingerprints->size());
    pyapi::Object dict = pyapi::Object::steal(PyDict_New());
    if (!dict) return nullptr;
    std::uint64_t position = 0;
    for (const auto& [nmer, chunk] : *record.fingerprints) {
      if (position >= end) break;
      if (position++ < *start) continue;
      if (!set_item(dict.get(), pyapi::to_py_unsigned(nmer), bytes_of(chunk))) return nullptr;
    }
    return dict.release();
  });
}

PyObject* lazy_to_dict(PyObject* self, PyObject*) {
  return with_lazy(self, [&](LazyRecord& record) -> PyObject* {
    const std::size_t total = record.fingerprints->size();
    // The info logs appear only past 10,000 entries, and debug progress is logged every 10,000.
    if (total > 10'000) DLOG_INFO(kTarget, "Converting {} fingerprints to Python dict. This may take a moment...", total);
    pyapi::Object dict = pyapi::Object::steal(PyDict_New());
    if (!dict) return nullptr;
    std::size_t inserted = 0;
    for (const auto& [nmer, chunk] : *record.fingerprints) {
      if (!set_item(dict.get(), pyapi::to_py_unsigned(nmer), bytes_of(chunk))) return nullptr;
      ++inserted;
      // A Ctrl-C during a long conversion ends it instead of waiting for it.
      if (inserted % 5'000 == 0 && PyErr_CheckSignals() != 0) return nullptr;
      if (inserted % 10'000 == 0) DLOG_DEBUG(kTarget, "Processed {}/{} fingerprints...", inserted, total);
    }
    if (total > 10'000) DLOG_INFO(kTarget, "Fingerprint conversion complete.");
    return dict.release();
  });
}

PyMethodDef g_lazy_methods[] = {
    {"keys", lazy_keys, METH_NOARGS, "keys($self)\n--\n\n" DODIDOD_DOC_LazyFingerprints_keys},
    {"values", lazy_values, METH_NOARGS, "values($self)\n--\n\n" DODIDOD_DOC_LazyFingerprints_values},
    {"items", lazy_items, METH_NOARGS, "items($self)\n--\n\n" DODIDOD_DOC_LazyFingerprints_items},
    {"get_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lazy_get_batch)),
     METH_VARARGS | METH_KEYWORDS, "get_batch($self, start_index, end_index)\n--\n\n" DODIDOD_DOC_LazyFingerprints_get_batch},
    {"to_dict", lazy_to_dict, METH_NOARGS, "to_dict($self)\n--\n\n" DODIDOD_DOC_LazyFingerprints_to_dict},
    {nullptr, nullptr, 0, nullptr},
};

// Besides the methods, the mapping slots provide len(), obj[key] and the in operator.
PyType_Slot g_lazy_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pyapi::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<LazyObject>)},
    {Py_tp_methods, g_lazy_methods},
    {Py_mp_length, reinterpret_cast<void*>(lazy_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(lazy_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(lazy_contains)},
    {Py_tp_doc, const_cast<char*>(DODIDOD_DOC_LazyFingerprints)},
    {0, nullptr},
};
PyType_Spec g_lazy_spec = {"dodidod_wrap.LazyFingerprints", sizeof(LazyObject), 0, Py_TPFLAGS_DEFAULT,
                           g_lazy_slots};
pyapi::TypeCell g_lazy_type(&g_lazy_spec);

}  // namespace

pyapi::TypeCell& vyr_results_type() { return g_vyr_type; }
pyapi::TypeCell& lazy_fingerprints_type() { return g_lazy_type; }

PyObject* fingerprints_to_dict(const FingerprintMap& fingerprints) {
  pyapi::Object dict = pyapi::Object::steal(PyDict_New());
  if (!dict) return nullptr;
  // A large body gives close to a million entries: every few milliseconds
  // the lock is handed to a waiting thread, so others are not held up while
  // the whole dict is built (it is nobody else's until returned). A bare
  // release would not do: this thread takes the lock back before a waiter
  // wakes, and each such switch keeps the waiter from asking for the lock.
  constexpr auto kTurn = std::chrono::milliseconds(2);
  static constexpr auto kHandOver = std::chrono::microseconds(20);
  auto turn_started = std::chrono::steady_clock::now();
  std::size_t entries = 0;
  for (const auto& [nmer, chunk] : fingerprints) {
    if (!set_item(dict.get(), pyapi::to_py_unsigned(nmer), bytes_of(chunk))) return nullptr;
    // The clock is read only on every 256th entry. Once 2 ms have passed since the turn began, the
    // lock is released for a 20 µs sleep and a new turn starts.
    if (++entries % 256 != 0 || std::chrono::steady_clock::now() - turn_started < kTurn) continue;
    pyapi::without_gil([] { std::this_thread::sleep_for(kHandOver); });
    turn_started = std::chrono::steady_clock::now();
  }
  return dict.release();
}

PyObject* build_vyr_results(VyrResultsRecord record) {
  return build_vyr_results(std::make_unique<VyrResultsRecord>(std::move(record)));
}

// record.release() comes only after allocation succeeds, so on failure the unique_ptr still frees
// the record. The BorrowCell is built in place in the object's memory with placement new.
PyObject* build_vyr_results(std::unique_ptr<VyrResultsRecord> record) {
  auto* object = allocate_instance<VyrResultsObject>(g_vyr_type);
  if (object == nullptr) return nullptr;
  object->record = record.release();
  new (&object->borrow) base_utils::BorrowCell();
  return reinterpret_cast<PyObject*>(object);
}

// Returns a copy of the whole record, taken under a shared borrow that ends on return.
std::optional<VyrResultsRecord> borrow_vyr_results(PyObject* value, const char* name) {
  VyrResultsObject* object = as_vyr(value, name);
  if (object == nullptr) return std::nullopt;
  auto shared = take_borrows({{&object->borrow, false}});
  if (!shared) return std::nullopt;
  return *object->record;
}

// Copies only sha256, input_bytes and obo under a shared borrow, which costs less than copying the
// whole record.
std::optional<VyrPostingFields> borrow_vyr_posting_fields(PyObject* value, const char* name) {
  VyrResultsObject* object = as_vyr(value, name);
  if (object == nullptr) return std::nullopt;
  auto shared = take_borrows({{&object->borrow, false}});
  if (!shared) return std::nullopt;
  const VyrResultsRecord& record = *object->record;
  return VyrPostingFields{record.sha256, record.input_bytes, record.obo};
}

// A null map becomes an empty one, so LazyRecord's fingerprints is never null. Each object gets
// its own empty cache.
PyObject* make_lazy_fingerprints(SharedFingerprints fingerprints, std::size_t warn_threshold) {
  auto* object = allocate_instance<LazyObject>(g_lazy_type);
  if (object == nullptr) return nullptr;
  if (!fingerprints) fingerprints = std::make_shared<const FingerprintMap>();
  object->record = new LazyRecord{std::move(fingerprints), std::make_shared<LazyRecord::Cache>(), warn_threshold};
  new (&object->borrow) base_utils::BorrowCell();
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace dodidod::dodidod_wrap_lib
