#pragma once
// The `input` argument of the streaming entry points, taken over once on the
// calling thread and then pulled block by block wherever the work runs: a
// bytes object (one block), an iterator of bytes (one block per item, pulled
// under the interpreter lock), or the path of a regular file (blocks of at
// most 8,192 bytes, one read each, never the interpreter lock).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dodidod_types/async_utils.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/object.hpp"

namespace dodidod::dodidod_types {

using Block = std::vector<std::uint8_t>;

inline constexpr std::size_t kFileChunkSize = 8192;
inline constexpr std::size_t kFileReadAhead = 32 * kFileChunkSize;

// A body held by reference until its bytes are copied: the one copy a body
// makes on its way into the pipeline, made without the interpreter lock. A
// bytes object (and a str's UTF-8 form) cannot change while it is referenced,
// so a large body is copied while other Python threads run.
class HeldBytes {
 public:
  HeldBytes() = default;
  // The lock is held. Nothing, with the Python error set, on failure.
  static std::optional<HeldBytes> of_bytes(PyObject* bytes);
  static std::optional<HeldBytes> of_str_utf8(PyObject* text);  // UnicodeEncodeError for lone surrogates

  std::size_t size() const { return size_; }
  // The bytes, readable on any thread while this holds them.
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // A copy of the bytes; any thread, the lock need not be held.
  Block copy() const;
  // Lets go of the object (deferred when the lock is not held).
  void reset() { owner_.reset(), data_ = nullptr, size_ = 0; }

 private:
  pyapi::Object owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Why a pull failed: the Python exception it raised, or a plain text when the
// interpreter was already shutting down and no exception could be made.
// Safe to drop on any thread.
class InputError {
 public:
  // The lock is held.
  explicit InputError(pyapi::PyErrorState error);
  explicit InputError(std::string text) : state_(std::move(text)) {}

  // An exception that is not an Exception (KeyboardInterrupt, SystemExit and
  // the like) asks the program to stop: it reaches the caller unchanged,
  // never wrapped into an error text.
  bool must_propagate() const { return propagate_; }

  // The exception's type name, ": " and its str(), the way the pipeline
  // reports an input failure. Takes the interpreter lock when needed.
  std::string display() const;
  // The failure as a work outcome: the exception itself, unchanged.
  Outcome into_outcome() &&;

 private:
  std::variant<pyapi::PyErrorState, std::string> state_;
  bool propagate_ = false;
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
  // As next_chunk, with a failure given as its display text.
  std::expected<std::optional<Block>, std::string> next_block();
  // A body given as bytes: all of it, readable until the source is gone
  // (its one block is a copy). Empty for other inputs.
  std::span<const std::uint8_t> whole_bytes() const;
  // That body taken from whole_bytes() instead of pulled: the next pull is
  // the end, and no copy is made.
  void skip_whole_bytes();
  // A file's size when it was opened; 0 for other inputs.
  std::uint64_t file_size() const;

 private:
  struct BytesInput {
    HeldBytes body;
    bool yielded = false;
  };
  struct IteratorInput {
    pyapi::Object object;
  };
  struct FileInput {
    int fd = -1;
    std::uint64_t size = 0;
    // The file is read kFileReadAhead bytes at a time and handed out in
    // blocks of kFileChunkSize from here: one system call per block cost
    // the run as much as its reading.
    std::unique_ptr<std::uint8_t[]> ahead;
    std::size_t ahead_at = 0;
    std::size_t ahead_end = 0;
  };
  explicit InputSource(std::variant<BytesInput, IteratorInput, FileInput> state) : state_(std::move(state)) {}
  void close();

  std::variant<BytesInput, IteratorInput, FileInput> state_;
};

// The text of the exception currently held in `error` as "<type>: <str>",
// with "<exception str() failed>" when str() raises. The lock is held.
std::string exception_display(const pyapi::PyErrorState& error);

}  // namespace dodidod::dodidod_types
