#include "roaring_index/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base_utils/fork_watch.hpp"
#include "base_utils/helper_threads.hpp"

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

std::atomic<bool> g_no_unnamed_files{false};
std::atomic<void (*)()> g_before_rename{nullptr};

std::string_view dir_part_of(const std::string& target) {
  if (auto slash = target.rfind('/'); slash != std::string::npos) return std::string_view(target).substr(0, slash + 1);
  return {};
}

constexpr std::string_view kTempPrefix = ".dodidod-";
constexpr std::string_view kTempSuffix = ".tmp";

// Hidden, so the staging scan never takes a temporary file for an index,
// and short, so any name legal for the target is legal here too.
std::string temp_name(std::string_view dir_part) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}.dodidod-{}-{}.tmp", dir_part, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
}

// The writer's pid in a temporary file's name, or 0 for any other name.
pid_t writer_of(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return 0;
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(kTempSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return 0;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  if (error != std::errc() || end != name.data() + dash || pid <= 0) return 0;
  for (char c : name.substr(dash + 1))
    if (c < '0' || c > '9') return 0;
  return pid;
}

// Whether a temporary file is a dead writer's. Its writer holds a lock on it
// from its making to its rename, which a process gives back however it
// ends; the lock holds across pid namespaces and pid reuse, which the pid
// alone does not. So a file is left while a process of its pid runs here
// (whoever that is) or anyone holds its lock; only where the file system
// keeps no locks does the pid decide alone. `fd` is the file, opened.
bool writer_gone(pid_t pid, int fd) {
  if (pid == ::getpid()) return false;
  if (::kill(pid, 0) == 0 || errno != ESRCH) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
}

// Removes the temporary files in `dir` that writers which no longer run left
// behind (killed between their making and their rename).
void remove_dead_temporaries(const std::string& dir) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t pid = writer_of(entry->d_name);
    if (pid == 0) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened, named;
    // Still the file opened (not one made anew under its name meanwhile).
    if (writer_gone(pid, fd) && ::fstat(fd, &opened) == 0 &&
        ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino)
      ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(listing);
}

// When each directory written into was last cleared of dead writers'
// temporaries: at a process's first write there, and again at its writes
// there a minute or more later.
class Sweeps {
 public:
  void before_writing_into(std::string_view dir_part) {
    const std::string dir = dir_part.empty() ? std::string(".") : std::string(dir_part);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard hold(mutex_);
      auto [at, fresh] = last_.try_emplace({st.st_dev, st.st_ino}, now);
      if (!fresh) {
        if (now - at->second < kAgain) return;
        at->second = now;
      }
    }
    remove_dead_temporaries(dir);
  }

  // Held only around a lookup, so every fork may take it.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  void renew_after_fork() { base_utils::renew_after_fork(mutex_); }

 private:
  static constexpr auto kAgain = std::chrono::minutes(1);
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, std::chrono::steady_clock::time_point> last_;
};

// Made at load, so every fork settles it; never destroyed.
Sweeps& g_sweeps = *base_utils::settled_around_forks(new Sweeps());

// A lock on the file for as long as its writer lives with it open (see
// writer_gone). False when the file went meanwhile: a sweep took it for a
// dead writer's in the moment between its making and its locking.
bool hold_as_writer(int fd) {
  if (::flock(fd, LOCK_EX) != 0) return true;  // no locks here: the pid decides
  struct stat st;
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

// Puts a name on an unnamed file through its /proc link.
int link_unnamed(int fd, const std::string& name) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}

bool can_link_unnamed() {
  // Asked once; threads that ask at once each find the same, with no
  // one-time guard that a fork could leave half taken.
  static constinit std::atomic<int> available{-1};
  int known = available.load(std::memory_order_acquire);
  if (known < 0) {
    known = ::access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
    available.store(known, std::memory_order_release);
  }
  return known == 1 && !g_no_unnamed_files.load(std::memory_order_relaxed);
}

}  // namespace

std::optional<AtomicFile> AtomicFile::create_unnamed(const std::string& target) {
  if (has_nul(target) || !can_link_unnamed()) return std::nullopt;
  const std::string_view dir_part = dir_part_of(target);
  g_sweeps.before_writing_into(dir_part);
  const std::string dir = dir_part.empty() ? std::string(".") : std::string(dir_part);
  int fd = ::open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  (void)hold_as_writer(fd);  // before it has a name: no sweep can take it
  return AtomicFile(fd, std::string(), target);
}

std::expected<AtomicFile, IoError> AtomicFile::create(const std::string& target) {
  if (has_nul(target)) return std::unexpected(IoError::nul_in_path());
  // Written unnamed, a new file takes the directory's lock once, when it is
  // named, instead of once to be made and again to be renamed: runs writing
  // into one directory wait on each other half as often.
  if (auto unnamed = create_unnamed(target)) return std::move(*unnamed);
  const std::string_view dir_part = dir_part_of(target);
  g_sweeps.before_writing_into(dir_part);
  for (int attempt = 0;; ++attempt) {
    std::string temp = temp_name(dir_part);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 && hold_as_writer(fd)) return AtomicFile(fd, std::move(temp), target);
    int err = fd >= 0 ? EEXIST : errno;
    if (fd >= 0) ::close(fd);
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

namespace {

// The last close of a replaced file frees its blocks, which takes a large
// one several milliseconds (more where freeing waits for the disk): where the
// writer may lend work, an idle helper thread closes it when there is one, so
// the writer goes on at once. A pool that cannot take the task (memory
// running out) leaves the close to the writer: the rename is done by then.
void let_go_of_replaced(int fd, bool lend) {
  if (base_utils::HelperThreads* pool = lend ? base_utils::helper_threads() : nullptr) {
    std::function<void()> close_it = [fd] { ::close(fd); };
    try {
      if (pool->try_lend(close_it)) return;
    } catch (const std::bad_alloc&) {
    }
  }
  ::close(fd);
}

}  // namespace

std::expected<void, IoError> AtomicFile::commit(bool lend_release) {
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
  // Its writer's lock stays on the temporary until the rename (a sweep
  // leaves it alone), while closing still reports what the close found.
  const int keeper = ::dup(fd);
  if (::close(fd) != 0) {
    const int err = errno;
    if (keeper >= 0) ::close(keeper);
    return std::unexpected(IoError::from_errno(err));
  }
  // The file replaced is held open across the rename, so freeing it happens
  // at our close, not inside the rename while the directory stays locked
  // against every other run writing there (freeing can wait for the disk).
  const int replaced = ::open(target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (auto hook = g_before_rename.load(std::memory_order_acquire)) hook();
  const int renamed = ::rename(temp_.c_str(), target_.c_str());
  const int err = errno;
  if (replaced >= 0) let_go_of_replaced(replaced, lend_release);
  if (keeper >= 0) ::close(keeper);
  if (renamed != 0) return std::unexpected(IoError::from_errno(err));
  temp_.clear();
  return {};
}

void testing::set_no_unnamed_files(bool none) { g_no_unnamed_files.store(none, std::memory_order_relaxed); }

void testing::set_before_rename(void (*hook)()) { g_before_rename.store(hook, std::memory_order_release); }

}  // namespace dodidod::roaring_index
