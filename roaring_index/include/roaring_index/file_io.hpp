#pragma once
// Operating-system file helpers shared by the index files and the workspace:
// I/O errors with the system's texts, path joining, and whole-file writes that
// replace their target atomically.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dodidod::roaring_index {

// An I/O failure. With an error number it shows as "<description> (os error N)";
// without one (a short read, a zero-length write) as its description alone.
struct IoError {
  int os_error = 0;
  std::string description;

  std::string display() const;
  static IoError from_errno(int errnum);
  static IoError unexpected_eof() { return {0, "failed to fill whole buffer"}; }
  static IoError write_zero() { return {0, "failed to write whole buffer"}; }
  // The system would take a path cut at its first NUL for the whole path.
  static IoError nul_in_path() { return {0, "file name contained an unexpected NUL byte"}; }
  static IoError separator_in_name() { return {0, "file name contained a path separator"}; }
  static IoError not_regular_file() { return {0, "not a regular file"}; }
};

bool has_nul(std::string_view path);

// Appends one component: a single "/" between, none when `base` is empty or
// already ends with "/"; an absolute `component` replaces `base`.
std::string join_path(std::string_view base, std::string_view component);

// Writes every byte, repeating partial and interrupted writes; at `offset`
// when given, else at the file offset.
std::expected<void, IoError> write_fd_all(int fd, const void* data, std::size_t size,
                                          std::optional<std::uint64_t> offset = std::nullopt);

// mkdir -p with mode 0777 (before the umask); existing directories are fine.
// Paths that hold a NUL are refused, here and in every opening below.
std::expected<void, IoError> create_dir_all(const std::string& path);

// True when a status query that follows links succeeds (never for a path
// holding a NUL).
bool path_exists(const std::string& path);

// A file its writer put out in one piece: its status, taken before it was
// closed, and all of its bytes, so a copy of it need not read it back.
struct WrittenImage {
  struct stat status;
  std::vector<std::uint8_t> bytes;
};

// A file written under a unique temporary name in its target's directory and
// renamed over the target on commit, so readers never see it half-written and
// concurrent writers of one name each leave a whole file. Dropped without
// commit, the temporary file is removed.
class AtomicFile {
 public:
  static std::expected<AtomicFile, IoError> create(const std::string& target);
  // An unnamed file in the target's directory, or nothing where the file
  // system or /proc cannot make one; for link_if_absent().
  static std::optional<AtomicFile> create_unnamed(const std::string& target);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_; }
  // Made without a name (create_unnamed, or create where it could).
  bool unnamed() const { return temp_.empty(); }
  std::expected<void, IoError> write_all(const void* data, std::size_t size);
  std::expected<void, IoError> pwrite_all(const void* data, std::size_t size, std::uint64_t offset);
  std::expected<struct stat, IoError> status() const;
  // Closes the file and renames it over the target. With `lend_release`,
  // the file it replaces is let go of (its last close, which frees its
  // blocks) by an idle helper thread when there is one.
  std::expected<void, IoError> commit(bool lend_release = false);
  // Another target, in the same directory, for commit().
  void retarget(std::string target) { target_ = std::move(target); }
  // Of a create_unnamed() file: gives it the target's name unless a file is
  // there already (false: the target is left as it is), and leaves it open
  // for writing.
  std::expected<bool, IoError> link_if_absent();
  // Closes the file, reporting what closing found.
  std::expected<void, IoError> close();

 private:
  AtomicFile(int fd, std::string temp, std::string target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  int fd_ = -1;
  std::string temp_;
  std::string target_;
};

namespace testing {
// As where /proc is missing: no file is written unnamed.
void set_no_unnamed_files(bool none);
// Called by a commit that replaces a file, just before its rename (null: none).
void set_before_rename(void (*hook)());
}  // namespace testing

}  // namespace dodidod::roaring_index
