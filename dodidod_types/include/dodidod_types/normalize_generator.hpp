#pragma once
// The `input` argument of the streaming entry points, taken over once on the
// calling thread and then pulled block by block wherever the work runs: a
// bytes object (one block), an iterator of bytes (one block per item, pulled
// under the interpreter lock), or the path of a regular file (blocks of at
// most 8,192 bytes, one read each, never the interpreter lock).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dodidod_types/async_utils.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/object.hpp"

namespace dodidod::dodidod_types {

using Block = std::vector<std::uint8_t>;

inline constexpr std::size_t kFileChunkSize = 8192;

// A copy of a bytes object's contents (the interpreter lock is held): the
// one copy a body makes on its way into the pipeline.
Block copy_bytes(PyObject* bytes);

// Why a pull failed: the Python exception it raised, or a plain text when the
// interpreter was already shutting down and no exception could be made.
// Safe to drop on any thread.
class InputError {
 public:
  explicit InputError(pyapi::PyErrorState error) : state_(std::move(error)) {}
  explicit InputError(std::string text) : state_(std::move(text)) {}

  // The exception's type name, ": " and its str(), the way the pipeline
  // reports an input failure. Takes the interpreter lock when needed.
  std::string display() const;
  // The failure as a work outcome: the exception itself, unchanged.
  Outcome into_outcome() &&;

 private:
  std::variant<pyapi::PyErrorState, std::string> state_;
};

// A pull yields the next block, or nothing at the end of input.
using Pull = std::expected<std::optional<Block>, InputError>;

class InputSource {
 public:
  // The interpreter lock is held. Nothing, with the Python error set, when the
  // object is not usable input (see normalize_input).
  static std::optional<InputSource> normalize(PyObject* input);

  InputSource(InputSource&&) noexcept;
  InputSource& operator=(InputSource&&) noexcept;
  ~InputSource();

  // The next block, the end, or the Python exception of the failure. Called
  // without the interpreter lock (an iterator pull takes it for the one call).
  Pull next_chunk();
  // As next_chunk, with a failure given as its display text: the pull the
  // pipeline core uses as its block source.
  std::expected<std::optional<Block>, std::string> next_block();

 private:
  struct BytesInput {
    Block data;
    bool yielded = false;
  };
  struct IteratorInput {
    pyapi::Object object;
  };
  struct FileInput {
    int fd = -1;
  };
  explicit InputSource(std::variant<BytesInput, IteratorInput, FileInput> state) : state_(std::move(state)) {}
  void close();

  std::variant<BytesInput, IteratorInput, FileInput> state_;
};

// The text of the exception currently held in `error` as "<type>: <str>",
// with "<exception str() failed>" when str() raises. The lock is held.
std::string exception_display(const pyapi::PyErrorState& error);

}  // namespace dodidod::dodidod_types
