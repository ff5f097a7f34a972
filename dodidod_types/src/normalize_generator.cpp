/*
 * Turns a Python input into a source of byte blocks, of one of three kinds: a bytes object, an
 * iterator of bytes, or a str naming a regular file. InputSource::normalize chooses the kind, and
 * next_chunk then yields blocks until it returns an empty optional. Bytes give one copied block,
 * iterator items are pulled under the interpreter lock and copied after it is released, and a file
 * is read into a read-ahead buffer that is handed out in slices of at most kFileChunkSize.
 * Failures become InputError, which holds either a fetched Python error or plain text, and can be
 * shown as text or turned into an Outcome.
 */
#include "dodidod_types/normalize_generator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base_utils/large_buffer.hpp"
#include "pyapi/gil.hpp"

namespace dodidod::dodidod_types {
namespace {

// Raised for any other input. For example, a list has __iter__ but no __next__, so it ends up
// here.
constexpr const char* kUnsupportedInput =
    "Input must be a bytes object, generator/iterator, or valid file path. For text content, convert to bytes "
    "using: your_text.encode('utf-8')";

// Both attributes present; a failing lookup counts as absent.
bool has_attribute(PyObject* object, const char* name) {
  pyapi::Object attribute = pyapi::getattr(object, name);
  // Clearing the failed lookup keeps its error from staying pending while normalize goes on to its
  // next checks.
  if (!attribute) PyErr_Clear();
  return static_cast<bool>(attribute);
}

std::nullptr_t path_error(std::string_view path) {
  return pyapi::raise(PyExc_RuntimeError,
                      fmt::format("Path does not exist or is not a file: '{}'. If you intended to process text "
                                  "content rather than a filename, convert it to bytes first using: "
                                  "your_text.encode('utf-8')",
                                  path));
}

// The OSError subclass matching errno (PermissionError, FileNotFoundError, ...),
// taken out of the interpreter. The lock is held.
pyapi::PyErrorState os_error(int error) {
  // PyErr_SetFromErrno reads errno, so the saved code is written back first, because calls made
  // since the failure may have changed errno.
  errno = error;
  PyErr_SetFromErrno(PyExc_OSError);
  return pyapi::PyErrorState::fetch();
}

InputError shutting_down() { return InputError(std::string("RuntimeError: the interpreter is shutting down")); }

}  // namespace

std::optional<HeldBytes> HeldBytes::of_bytes(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // The pointer refers to the bytes object's own buffer and is not a copy, so the object is held
  // in owner_ with it.
  if (PyBytes_AsStringAndSize(bytes, &data, &size) != 0) return std::nullopt;
  HeldBytes held;
  held.owner_ = pyapi::Object::borrow(bytes);
  held.data_ = reinterpret_cast<const std::uint8_t*>(data);
  held.size_ = static_cast<std::size_t>(size);
  return held;
}

std::optional<HeldBytes> HeldBytes::of_str_utf8(PyObject* text) {
  Py_ssize_t size = 0;
  // The UTF-8 form is kept on the str object, so it stays valid only while owner_ holds that
  // object.
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) return std::nullopt;
  HeldBytes held;
  held.owner_ = pyapi::Object::borrow(text);
  held.data_ = reinterpret_cast<const std::uint8_t*>(utf8);
  held.size_ = static_cast<std::size_t>(size);
  return held;
}

Block HeldBytes::copy() const {
  // An empty body gives an empty Block without calling large_copy.
  if (size_ == 0) return {};
  return base_utils::large_copy(data_, data_ + size_);
}

InputError::InputError(pyapi::PyErrorState error) : state_(std::move(error)) {
  PyObject* value = std::get<pyapi::PyErrorState>(state_).value();
  // propagate_ is set for errors that do not derive from Exception, such as KeyboardInterrupt or
  // SystemExit.
  propagate_ = value != nullptr && PyErr_GivenExceptionMatches(value, PyExc_Exception) == 0;
}

std::string exception_display(const pyapi::PyErrorState& error) {
  std::string name;
  if (!pyapi::type_name(error.value(), name)) name = "BaseException";
  pyapi::Object text = pyapi::Object::steal(PyObject_Str(error.value()));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
      return fmt::format("{}: {}", name, std::string_view(utf8, static_cast<std::size_t>(size)));
    }
  }
  // Drops the error from a failed str() or UTF-8 conversion, so display returns with no error
  // pending.
  PyErr_Clear();
  return name + ": <exception str() failed>";
}

std::string InputError::display() const {
  // Text errors need no interpreter, so the lock is taken only for a fetched Python error.
  if (const auto* text = std::get_if<std::string>(&state_)) return *text;
  auto gil = pyapi::Gil::acquire();
  if (!gil) return "RuntimeError: the interpreter is shutting down";
  return exception_display(std::get<pyapi::PyErrorState>(state_));
}

Outcome InputError::into_outcome() && {
  if (auto* error = std::get_if<pyapi::PyErrorState>(&state_)) return Outcome::error_state(std::move(*error));
  return Outcome::error(PyExc_RuntimeError, std::get<std::string>(state_));
}

std::optional<InputSource> InputSource::normalize(PyObject* input) {
  // The order of checks matters. A str has __iter__ but no __next__, so it passes the iterator
  // test and reaches the path branch below.
  if (PyBytes_Check(input)) {
    auto body = HeldBytes::of_bytes(input);
    if (!body) return std::nullopt;
    return InputSource(BytesInput{std::move(*body), false});
  }
  if (has_attribute(input, "__iter__") && has_attribute(input, "__next__")) {
    return InputSource(IteratorInput{pyapi::Object::borrow(input)});
  }
  if (PyUnicode_Check(input)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(input, &size);
    if (utf8 == nullptr) return std::nullopt;  // UnicodeEncodeError, e.g. lone surrogates
    std::string path(utf8, static_cast<std::size_t>(size));
    struct stat status {};
    // A NUL inside the text would silently name a different, shorter path.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      path_error(path);
      return std::nullopt;
    }
    // O_CLOEXEC keeps the descriptor out of programs that a child process execs.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      os_error(errno).restore();
      return std::nullopt;
    }
    // The size is the one stat saw at open time. The empty read-ahead (ahead_at equal to
    // ahead_end) makes the first next_chunk read from the file.
    return InputSource(FileInput{fd, static_cast<std::uint64_t>(status.st_size), nullptr, 0, 0});
  }
  pyapi::raise(PyExc_RuntimeError, kUnsupportedInput);
  return std::nullopt;
}

InputSource::InputSource(InputSource&& other) noexcept : state_(std::move(other.state_)) {
  // The moved-from FileInput still holds the same number, so it is set to -1 to keep its
  // destructor from closing the descriptor this object now owns.
  if (auto* file = std::get_if<FileInput>(&other.state_)) file->fd = -1;
}

InputSource& InputSource::operator=(InputSource&& other) noexcept {
  if (this != &other) {
    // This object's own descriptor is closed first so that it is not leaked when it is replaced.
    close();
    state_ = std::move(other.state_);
    if (auto* file = std::get_if<FileInput>(&other.state_)) file->fd = -1;
  }
  return *this;
}

InputSource::~InputSource() { close(); }

void InputSource::close() {
  if (auto* file = std::get_if<FileInput>(&state_); file != nullptr && file->fd >= 0) {
    ::close(file->fd);
    file->fd = -1;
  }
}

std::span<const std::uint8_t> InputSource::whole_bytes() const {
  if (const auto* bytes = std::get_if<BytesInput>(&state_)) return bytes->body.bytes();
  return {};
}

void InputSource::skip_whole_bytes() {
  // After the caller has used whole_bytes directly, this makes next_chunk report the end at once
  // instead of yielding a copy.
  if (auto* bytes = std::get_if<BytesInput>(&state_)) bytes->yielded = true;
}

std::uint64_t InputSource::file_size() const {
  if (const auto* file = std::get_if<FileInput>(&state_)) return file->size;
  return 0;
}

Pull InputSource::next_chunk() {
  if (auto* bytes = std::get_if<BytesInput>(&state_)) {
    if (bytes->yielded) return std::optional<Block>();
    bytes->yielded = true;
    // The body stays held: whole_bytes() may still be read.
    return std::optional<Block>(bytes->body.copy());
  }
  if (auto* iterator = std::get_if<IteratorInput>(&state_)) {
    std::optional<HeldBytes> item_bytes;
    {
      auto gil = pyapi::Gil::acquire();
      if (!gil) return std::unexpected(shutting_down());
      // StopIteration ends the input normally. Any other error becomes an InputError, and an item
      // that is not bytes becomes a TypeError.
      pyapi::Object item = pyapi::call_method(iterator->object.get(), "__next__", {});
      if (!item) {
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
          PyErr_Clear();
          return std::optional<Block>();
        }
        return std::unexpected(InputError(pyapi::PyErrorState::fetch()));
      }
      if (!PyBytes_Check(item.get())) {
        std::string name;
        if (!pyapi::type_name(item.get(), name)) name = "object";
        pyapi::raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", name, "PyBytes"));
        return std::unexpected(InputError(pyapi::PyErrorState::fetch()));
      }
      item_bytes = HeldBytes::of_bytes(item.get());
      // A signal that came during the pull (Ctrl-C while a C iterator ran)
      // is raised here, where its KeyboardInterrupt can end the input.
      if (!item_bytes || PyErr_CheckSignals() != 0) return std::unexpected(InputError(pyapi::PyErrorState::fetch()));
    }
    // The item is copied with the lock released; the reference is let go
    // of the next time a thread takes the lock.
    Block block = item_bytes->copy();
    return std::optional<Block>(std::move(block));
  }
  auto& file = std::get<FileInput>(state_);
  // The buffer is refilled only once it is used up. A read of n bytes is handed out as ceil(n /
  // kFileChunkSize) blocks before the next read.
  if (file.ahead_at == file.ahead_end) {
    if (!file.ahead) file.ahead = std::make_unique_for_overwrite<std::uint8_t[]>(kFileReadAhead);
    ssize_t n;
    do {
      n = ::read(file.fd, file.ahead.get(), kFileReadAhead);
    } while (n < 0 && errno == EINTR);  // a signal during the read is not a failure of the file
    if (n < 0) {
      int error = errno;
      // The lock is needed only to build the OSError. errno was saved before this call.
      auto gil = pyapi::Gil::acquire();
      if (!gil) return std::unexpected(shutting_down());
      return std::unexpected(InputError(os_error(error)));
    }
    // A read of zero bytes is end of file, which is reported as an empty optional.
    if (n == 0) return std::optional<Block>();
    file.ahead_at = 0;
    file.ahead_end = static_cast<std::size_t>(n);
  }
  const std::uint8_t* from = file.ahead.get() + file.ahead_at;
  const std::size_t size = std::min(kFileChunkSize, file.ahead_end - file.ahead_at);
  file.ahead_at += size;
  return std::optional<Block>(Block(from, from + size));
}

std::expected<std::optional<Block>, std::string> InputSource::next_block() {
  // Turning the error into text may take the interpreter lock, as InputError::display does.
  Pull pull = next_chunk();
  if (!pull) return std::unexpected(pull.error().display());
  return std::move(*pull);
}

}  // namespace dodidod::dodidod_types
