#pragma once
// The result classes: VyrResults, one pipeline run as Python sees it, and
// LazyFingerprints, a read-only mapping view of a fingerprint map. Both hold
// their large parts by shared reference and never change them in place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "pyapi/python.hpp"
#include "pyapi/types.hpp"
#include "streaming_core/obo/obo_operations.hpp"
#include "streaming_core/pipeline/ae_chunker.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

namespace dodidod::dodidod_wrap_lib {

using streaming_core::pipeline::FingerprintMap;
using SharedFingerprints = std::shared_ptr<const FingerprintMap>;
using ByteVector = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const ByteVector>;

// The OBO decision a result carries: user, API id and the nmers kept redacted.
using VyrObo = streaming_core::obo::OboResult;

struct VyrResultsRecord {
  ByteVector sha256;
  std::vector<SharedBytes> input_blocks;
  std::uint64_t input_bytes = 0;
  std::shared_ptr<const streaming_core::pipeline::JsonPairStore> json;  // null: absent
  SharedFingerprints fingerprints;
  streaming_core::pipeline::JsonValuePaths json_value_paths;
  std::optional<VyrObo> obo;
  std::optional<std::string> index_filename;
  std::optional<std::string> ruva_filename;
  SharedFingerprints raw_fingerprints;  // null: absent
  std::optional<std::string> raw_index_filename;
  std::optional<std::string> raw_ruva_filename;
  std::unordered_map<std::uint64_t, std::vector<std::string>> nmer_to_edges;
  std::unordered_map<std::string, nlohmann::json> edge_to_auth;
  // Joined into a bytes object only when read.
  streaming_core::pipeline::SharedContent redacted_content;  // unset: absent
  std::optional<nlohmann::json> enriched_results;
};

pyapi::TypeCell& vyr_results_type();
pyapi::TypeCell& lazy_fingerprints_type();

// A new VyrResults object owning the record; null with the Python error set.
// The interpreter lock is held.
PyObject* build_vyr_results(VyrResultsRecord record);
// The same for a record already on the heap, made without the lock.
PyObject* build_vyr_results(std::unique_ptr<VyrResultsRecord> record);

// A copy of a VyrResults argument's record (shared parts stay shared), under a
// shared borrow; nothing with TypeError naming `name`, or the borrow error, set.
std::optional<VyrResultsRecord> borrow_vyr_results(PyObject* object, const char* name);

// The three fields a posting call copies, under a shared borrow, without
// copying the rest of the record; nothing with the error set as above.
struct VyrPostingFields {
  ByteVector sha256;
  std::uint64_t input_bytes = 0;
  std::optional<VyrObo> obo;
};
std::optional<VyrPostingFields> borrow_vyr_posting_fields(PyObject* object, const char* name);

// A LazyFingerprints view of the map; no operation of the module makes one.
PyObject* make_lazy_fingerprints(SharedFingerprints fingerprints, std::size_t warn_threshold);

// {int: bytes} in the map's walking order; null with the Python error set.
PyObject* fingerprints_to_dict(const FingerprintMap& fingerprints);

}  // namespace dodidod::dodidod_wrap_lib
