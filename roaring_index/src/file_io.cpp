#include "roaring_index/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace dodidod::roaring_index {

std::string IoError::display() const {
  if (os_error == 0) return description;
  return fmt::format("{} (os error {})", description, os_error);
}

IoError IoError::from_errno(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return {errnum, text};
}

std::string join_path(std::string_view base, std::string_view component) {
  if (!component.empty() && component.front() == '/') return std::string(component);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
  return out;
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool path_exists(const std::string& path) {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

std::expected<void, IoError> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (has_nul(path)) return std::unexpected(IoError::nul_in_path());
  auto is_dir = [&] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // Tested first: a mkdir of an existing directory still locks its parent
  // exclusively, which concurrent runs writing beside it would wait for.
  if (is_dir()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // Create the parent first, then this level; a concurrent creator is fine.
    std::string_view trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
      if (auto parent = create_dir_all(std::string(trimmed.substr(0, slash))); !parent) return parent;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
  }
  if (is_dir()) return {};
  return std::unexpected(IoError::from_errno(err));
}

namespace {

std::string_view dir_part_of(const std::string& target) {
  if (auto slash = target.rfind('/'); slash != std::string::npos) return std::string_view(target).substr(0, slash + 1);
  return {};
}

// Hidden, so the staging scan never takes a temporary file for an index,
// and short, so any name legal for the target is legal here too.
std::string temp_name(std::string_view dir_part) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}.dodidod-{}-{}.tmp", dir_part, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
}

// Puts a name on an unnamed file through its /proc link.
int link_unnamed(int fd, const std::string& name) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}

bool can_link_unnamed() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

}  // namespace

std::optional<AtomicFile> AtomicFile::create_unnamed(const std::string& target) {
  if (has_nul(target) || !can_link_unnamed()) return std::nullopt;
  const std::string_view dir_part = dir_part_of(target);
  const std::string dir = dir_part.empty() ? std::string(".") : std::string(dir_part);
  int fd = ::open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  return AtomicFile(fd, std::string(), target);
}

std::expected<AtomicFile, IoError> AtomicFile::create(const std::string& target) {
  if (has_nul(target)) return std::unexpected(IoError::nul_in_path());
  // Written unnamed, a new file takes the directory's lock once, when it is
  // named, instead of once to be made and again to be renamed: runs writing
  // into one directory wait on each other half as often.
  if (auto unnamed = create_unnamed(target)) return std::move(*unnamed);
  const std::string_view dir_part = dir_part_of(target);
  for (int attempt = 0;; ++attempt) {
    std::string temp = temp_name(dir_part);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return AtomicFile(fd, std::move(temp), target);
    int err = errno;
    if (err != EEXIST || attempt > 100) return std::unexpected(IoError::from_errno(err));
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::move(other.temp_)),
      target_(std::move(other.target_)) {
  other.temp_.clear();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, IoError> write_fd_all(int fd, const void* data, std::size_t size,
                                          std::optional<std::uint64_t> offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = offset ? ::pwrite(fd, p, size, static_cast<off_t>(*offset)) : ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    p += n;
    size -= static_cast<std::size_t>(n);
    if (offset) *offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, IoError> AtomicFile::write_all(const void* data, std::size_t size) {
  return write_fd_all(fd_, data, size, std::nullopt);
}

std::expected<void, IoError> AtomicFile::pwrite_all(const void* data, std::size_t size,
                                                    std::uint64_t offset) {
  return write_fd_all(fd_, data, size, offset);
}

std::expected<struct stat, IoError> AtomicFile::status() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return st;
}

std::expected<bool, IoError> AtomicFile::link_if_absent() {
  if (link_unnamed(fd_, target_) == 0) return true;
  if (errno == EEXIST) return false;
  return std::unexpected(IoError::from_errno(errno));
}

std::expected<void, IoError> AtomicFile::close() {
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> AtomicFile::commit() {
  if (temp_.empty()) {
    // Unnamed: a target not there yet is given the file's name directly;
    // one that is there is replaced through a named temporary as below.
    if (link_unnamed(fd_, target_) == 0) {
      if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(IoError::from_errno(errno));
      return {};
    }
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    for (int attempt = 0;; ++attempt) {
      std::string temp = temp_name(dir_part_of(target_));
      if (link_unnamed(fd_, temp) == 0) {
        temp_ = std::move(temp);
        break;
      }
      if (errno != EEXIST || attempt > 100) return std::unexpected(IoError::from_errno(errno));
    }
  }
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno));
  // The file replaced is held open across the rename, so freeing it happens
  // at our close, not inside the rename while the directory stays locked
  // against every other run writing there (freeing can wait for the disk).
  const int replaced = ::open(target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const int renamed = ::rename(temp_.c_str(), target_.c_str());
  const int err = errno;
  if (replaced >= 0) ::close(replaced);
  if (renamed != 0) return std::unexpected(IoError::from_errno(err));
  temp_.clear();
  return {};
}

}  // namespace dodidod::roaring_index
