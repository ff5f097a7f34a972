/*
 * Keeps finished RUVA files in a staging directory and records in a JSON manifest which of them
 * have gone into a build. A push names the file by its last path component and copies it into the
 * staging directory through copy_from, either from the file on disk or from its writer's in-memory
 * image; a target that already holds the same bytes is left alone. pull_unbuilt and unbuilt_count
 * list staging entries with the unbuilt suffix that the manifest does not name as built, and
 * mark_built adds the names and a build entry, then rewrites the manifest whole. Manifest reading
 * checks nesting depth, duplicate members and key form before a BuildManifest is built.
 */
#include "ruva_workspace/ruva_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/file_descriptor.hpp"
#include "base_utils/log.hpp"
#include "roaring_index/file_io.hpp"
#include "ruva_workspace/workspace_config.hpp"

DODIDOD_LOG_MODULE("ruva_workspace::ruva_store")

namespace dodidod::ruva_workspace {

namespace {

constexpr std::string_view kTarget = "dodidod::ruva_workspace::ruva_store";
using base_utils::debug_str;
using roaring_index::join_path;
using Json = nlohmann::ordered_json;

WorkspaceError io_errno(int err) { return WorkspaceError::io(IoError::from_errno(err)); }

enum class Component { Root, CurDir, Parent, Normal };

// Components as the platform path rules give them: repeated separators and
// "." after the first component vanish; ".." is kept as it is.
std::vector<std::pair<Component, std::string_view>> components(std::string_view path) {
  std::vector<std::pair<Component, std::string_view>> out;
  std::size_t i = 0;
  // A leading '/' becomes Root and a leading "." or "./" becomes CurDir; a "." anywhere later is
  // dropped. For example "/a//b/" gives Root, a, b; "./a/./b" gives CurDir, a, b; "a/.." gives a,
  // Parent.
  if (!path.empty() && path[0] == '/') {
    out.emplace_back(Component::Root, "/");
    i = 1;
  } else if (path == "." || path.starts_with("./")) {
    out.emplace_back(Component::CurDir, ".");
    i = 1;
  }
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part == "..") out.emplace_back(Component::Parent, part);
    else if (!part.empty() && part != ".") out.emplace_back(Component::Normal, part);
    // Stepping past the separator also skips the empty parts between repeated slashes, which the
    // loop then ignores.
    i = end + 1;
  }
  return out;
}

enum class Copy { Copied, SameFile };

// Reads up to a buffer, retrying interrupted reads; a short count means the end.
std::expected<std::size_t, WorkspaceError> read_full(int fd, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    // A zero read is end of file, so the count returned is short only at the end; callers compare
    // it with the buffer size to detect the end.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// What a copy reads: an open file, or the image its writer kept of it.
struct CopySource {
  // For an image source this status is the writer's, and its mode, size, device and inode are used
  // exactly as for an opened file.
  struct stat status;
  int fd = -1;
  std::span<const std::uint8_t> image;
};

// Whether the file at `path` holds exactly the source's bytes (of a file
// source, those it reads from here on).
std::expected<bool, WorkspaceError> same_bytes(const CopySource& source, const std::string& path) {
  int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as different, so the caller falls through to replacing it.
  if (other < 0) return false;  // gone meanwhile: copied as usual
  base_utils::FileDescriptor close_other(other);
  static constexpr std::size_t kPiece = 32768;
  std::unique_ptr<char[]> a(new char[kPiece]), b(new char[kPiece]);
  for (std::size_t at = 0;;) {
    std::size_t n;
    const char* ours;
    if (source.fd >= 0) {
      auto got = read_full(source.fd, a.get(), kPiece);
      if (!got) return std::unexpected(got.error());
      n = *got;
      ours = a.get();
    } else {
      // The image is walked by offset; once it is used up n becomes 0, which matches a zero read
      // from the other file and ends the loop as equal. An image of exactly 32768 bytes takes two
      // rounds: a full piece, then 0.
      n = std::min(kPiece, source.image.size() - at);
      ours = reinterpret_cast<const char*>(source.image.data()) + at;
      at += n;
    }
    auto m = read_full(other, b.get(), kPiece);
    if (!m) return false;  // unreadable: rewritten as before
    if (n != *m || (n != 0 && std::memcmp(ours, b.get(), n) != 0)) return false;
    // A piece shorter than kPiece on both sides, with equal counts and bytes, means both ended
    // together.
    if (n < kPiece) return true;
  }
}

// The rest of the source appended to `out`.
std::expected<void, WorkspaceError> copy_contents(const CopySource& source, int out) {
  if (source.fd < 0) {
    if (auto r = roaring_index::write_fd_all(out, source.image.data(), source.image.size()); !r)
      return std::unexpected(WorkspaceError::io(r.error()));
    return {};
  }
  // A file source is read from its current offset to the end, so the caller must have positioned
  // it.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(source.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    if (n == 0) return {};
    if (auto r = roaring_index::write_fd_all(out, buf, static_cast<std::size_t>(n)); !r)
      return std::unexpected(WorkspaceError::io(r.error()));
  }
}

// Copies contents and permission bits, replacing the target. The copy is
// whole before it has the name, so neither a reader nor a failed write (a
// full disk) ever meets a short staged file, and stagings of one name side by
// side each leave a whole one. A target that is the source itself (through
// "..", a link or a hard link) is left as it is.
std::expected<Copy, WorkspaceError> copy_from(const CopySource& source, const std::string& to) {
  const struct stat& st = source.status;
  // 07777 keeps the set-user, set-group and sticky bits along with read, write and execute.
  const mode_t perm = st.st_mode & 07777;
  auto file = roaring_index::AtomicFile::create(to);
  if (!file) return std::unexpected(WorkspaceError::io(file.error()));
  // fchmod is not subject to the umask, so the staged copy carries the source's exact permission
  // bits.
  if (::fchmod(file->fd(), perm) != 0) return std::unexpected(io_errno(errno));
  if (auto copied = copy_contents(source, file->fd()); !copied) return std::unexpected(copied.error());
  // Most pushes stage a new name. Made unnamed and then named, the file is
  // made (the costly part) outside the directory's lock, which every run
  // staging there waits on, and needs no look first (a look at a name not
  // there waits on that lock too).
  if (file->unnamed()) {
    // Gives the finished file the target name only if no entry has it; a false result means the
    // name exists and the checks below decide between leaving it and replacing it.
    auto named = file->link_if_absent();
    if (!named) return std::unexpected(WorkspaceError::io(named.error()));
    if (*named) {
      if (auto closed = file->close(); !closed) return std::unexpected(WorkspaceError::io(closed.error()));
      return Copy::Copied;
    }
  }
  struct stat target;
  if (::stat(to.c_str(), &target) == 0) {
    // The target is the source itself, so it is neither compared nor replaced.
    if (target.st_dev == st.st_dev && target.st_ino == st.st_ino) return Copy::SameFile;
    // A run of a body staged before finds its bytes there already: replacing
    // them would only make the file system flush them again.
    if (S_ISREG(target.st_mode) && (target.st_mode & 07777) == perm && target.st_size == st.st_size) {
      // copy_contents has already read the source to its end, so it is rewound before comparing;
      // an image source has no offset and is compared from its start.
      if (source.fd >= 0 && ::lseek(source.fd, 0, SEEK_SET) != 0) return std::unexpected(io_errno(errno));
      auto same = same_bytes(source, to);
      if (!same) return std::unexpected(same.error());
      // Equal bytes, mode and size: the target stays and the push still reports Copied.
      if (*same) return Copy::Copied;
    }
  }
  // Replaces whatever is at the target with the finished copy.
  if (auto committed = file->commit(); !committed) return std::unexpected(WorkspaceError::io(committed.error()));
  return Copy::Copied;
}

std::expected<Copy, WorkspaceError> copy_file(const std::string& from, const std::string& to) {
  CopySource source;
  // open follows symbolic links, and the type check uses fstat on the opened descriptor, so the
  // file checked is the file read.
  source.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source.fd < 0) return std::unexpected(io_errno(errno));
  base_utils::FileDescriptor close_in(source.fd);
  if (::fstat(source.fd, &source.status) != 0) return std::unexpected(io_errno(errno));
  if (!S_ISREG(source.status.st_mode))
    return std::unexpected(WorkspaceError::io(
        {0, "the source path is neither a regular file nor a symlink to a regular file"}));
  return copy_from(source, to);
}

// A name counts as unbuilt when it is valid UTF-8, not hidden, ends with the unbuilt suffix and is
// not listed as built; for example "a.rbixb" qualifies until mark_built records it. The manifest's
// own name starts with '.', so it is never listed.
bool is_unbuilt(std::string_view name, const BuildManifest& manifest) {
  return base_utils::is_valid_utf8(name) && !name.empty() && name.front() != '.' &&
         name.size() >= kUnbuiltSuffix.size() && name.ends_with(kUnbuiltSuffix) &&
         !manifest.built_files.contains(std::string(name));
}

// --- manifest reading: the two members in object or two-element array form.

std::string unexpected_json(const Json& v) {
  // Describes the offending value for error texts; an integer 5 where a list is wanted gives
  // "invalid type: integer `5`, expected a sequence".
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", base_utils::debug_float(v.get<double>()));
    case Json::value_t::string: return "string " + debug_str(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_json(v), expected);
}

std::expected<std::vector<std::string>, std::string> string_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<BuildManifest, std::string> manifest_from(const Json& built_files, const Json& builds) {
  BuildManifest manifest;
  auto files = string_list(built_files);
  if (!files) return std::unexpected(files.error());
  manifest.built_files.insert(files->begin(), files->end());
  if (!builds.is_object()) return std::unexpected(invalid_type(builds, "a map"));
  for (const auto& [key, value] : builds.items()) {
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // Keys must be plain decimal with no sign or leading zero: "7" and "0" pass, while "07", "",
    // "-1" and any value above the 64-bit range (from_chars reports out of range) are refused.
    const bool plain = !key.empty() && (key.size() == 1 || key[0] != '0');
    if (ec != std::errc() || end != key.data() + key.size() || !plain)
      return std::unexpected(std::string("invalid value: expected key to be a number in quotes"));
    auto list = string_list(value);
    if (!list) return std::unexpected(list.error());
    manifest.builds[id] = std::move(*list);
  }
  return manifest;
}

// A manifest is three levels deep; the JSON reader recurses once per level,
// so a deep document is refused before it is read.
constexpr int kManifestDepthLimit = 128;

// Where the first bracket beyond the limit opens, as "line L, column C".
std::optional<std::string> too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  std::size_t line = 1, column = 0;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    } else if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kManifestDepthLimit) return fmt::format("line {}, column {}", line, column);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> file_name_of(std::string_view path) {
  auto parts = components(path);
  // Only a Normal final component names a file: "/", ".", "a/.." and "" all give nothing, while
  // "/x/a.rbixb/" gives "a.rbixb".
  if (parts.empty() || parts.back().first != Component::Normal) return std::nullopt;
  std::string name(parts.back().second);
  if (!base_utils::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Compares spellings, not files: "a/b" and "a//b/" match, but "./a/b" does not match "a/b" because
// of its CurDir component, and links are not followed.
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::expected<BuildManifest, WorkspaceError> parse_build_manifest(std::string_view text) {
  auto fail = [](std::string_view why) {
    return std::unexpected(WorkspaceError::message(WorkspaceError::Kind::InvalidDataFormat,
                                                   fmt::format("Failed to parse build manifest: {}", why)));
  };
  // Repeated top-level members are an error, which the DOM would hide.
  std::string repeated;
  bool seen_files = false, seen_builds = false;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Only keys of the top-level object are seen at depth 1, and only the first repeated name is
    // kept; returning true keeps every parsed value.
    if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string() && repeated.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool& seen = key == "built_files" ? seen_files : seen_builds;
      if (key == "built_files" || key == "builds") {
        if (seen) repeated = key;
        seen = true;
      }
    }
    return true;
  };
  // Checked before parsing, so an over-deep document never reaches the recursive reader.
  if (auto where = too_deep(text)) return fail(fmt::format("recursion limit exceeded at {}", *where));
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::parse_error& e) {
    std::string_view what = e.what();
    // Drops the library's "[json.exception.…] " prefix so only the reader's own message follows
    // "Failed to parse build manifest: ".
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return fail(what);
  }
  std::expected<BuildManifest, std::string> manifest;
  if (doc.is_object()) {
    // Duplicates are reported before missing members, and only for the object form.
    if (!repeated.empty()) return fail(fmt::format("duplicate field `{}`", repeated));
    if (!doc.contains("built_files")) return fail("missing field `built_files`");
    if (!doc.contains("builds")) return fail("missing field `builds`");
    manifest = manifest_from(doc["built_files"], doc["builds"]);
  } else if (doc.is_array()) {
    // The array form must hold exactly the two members in order, built_files then builds.
    if (doc.size() < 2)
      return fail(fmt::format("invalid length {}, expected struct BuildManifest with 2 elements", doc.size()));
    if (doc.size() > 2) return fail(fmt::format("invalid length {}, expected fewer elements in array", doc.size()));
    manifest = manifest_from(doc[0], doc[1]);
  } else {
    return fail(invalid_type(doc, "struct BuildManifest"));
  }
  if (!manifest) return fail(manifest.error());
  return std::move(*manifest);
}

std::expected<BuildManifest, WorkspaceError> load_build_manifest(const std::string& path) {
  // A missing file is an empty manifest, so a store nothing has been built from needs no manifest
  // on disk.
  if (!roaring_index::path_exists(path)) return BuildManifest{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_errno(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(io_errno(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The whole text is checked for UTF-8 before any parsing, so bad bytes are an Io error rather
  // than a format error.
  if (!base_utils::is_valid_utf8(text))
    return std::unexpected(WorkspaceError::io({0, "stream did not contain valid UTF-8"}));
  return parse_build_manifest(text);
}

std::string serialize_build_manifest(const BuildManifest& manifest) {
  Json doc = Json::object();
  doc["built_files"] = Json::array();
  // Names and build ids follow hash-container iteration, so their order in the text is
  // unspecified; ordered_json only keeps built_files ahead of builds.
  for (const auto& name : manifest.built_files) doc["built_files"].push_back(name);
  doc["builds"] = Json::object();
  for (const auto& [id, names] : manifest.builds) doc["builds"][std::to_string(id)] = names;
  // The replace handler writes invalid UTF-8 in names as U+FFFD instead of throwing, and with
  // ensure_ascii false other characters are written as they are.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::unique_ptr<LocalRuvaStore>, WorkspaceError> LocalRuvaStore::create(std::string staging_dir) {
  if (!roaring_index::path_exists(staging_dir)) {
    if (auto r = roaring_index::create_dir_all(staging_dir); !r) return std::unexpected(WorkspaceError::io(r.error()));
  }
  std::string manifest = join_path(staging_dir, kBuildManifestName);
  DLOG_DEBUG(kTarget, "Created LocalRuvaStore: staging_dir={}, manifest={}", debug_str(staging_dir),
             debug_str(manifest));
  // The constructor is private, so every store comes from here with its staging directory already
  // present and its manifest path fixed inside it.
  return std::unique_ptr<LocalRuvaStore>(new LocalRuvaStore(std::move(staging_dir), std::move(manifest)));
}

std::expected<std::string, WorkspaceError> LocalRuvaStore::push(std::string_view path) {
  const std::string source(path);
  // A missing source is reported as InvalidInput naming the path, before copy_file would fail with
  // an Io error.
  if (!roaring_index::path_exists(source))
    return std::unexpected(WorkspaceError::message(WorkspaceError::Kind::InvalidInput,
                                                   fmt::format("RUVA file not found: {}", path)));
  return push_with(path, [&](const std::string& dest) { return copy_file(source, dest); });
}

// The file's writer has just made it and kept its bytes: they are staged from
// memory, not looked up and read back.
std::expected<std::string, WorkspaceError> LocalRuvaStore::push_written(std::string_view path,
                                                                        const roaring_index::WrittenImage& image) {
  return push_with(path, [&](const std::string& dest) {
    // An fd of -1 makes copy_from write and compare from the image bytes, with the image's status
    // supplying mode, size and identity.
    return copy_from(CopySource{image.status, -1, image.bytes}, dest);
  });
}

template <typename Copier>
std::expected<std::string, WorkspaceError> LocalRuvaStore::push_with(std::string_view path, Copier&& copy) {
  auto name = file_name_of(path);
  if (!name)
    return std::unexpected(WorkspaceError::message(WorkspaceError::Kind::InvalidInput,
                                                   fmt::format("Invalid RUVA file path: {}", path)));
  const std::string dest = join_path(staging_dir_, *name);
  // When the given path already spells the staging destination, nothing is copied; other spellings
  // of the same file are caught by the identity check in copy_from. For example "/tmp/x/a.rbixb"
  // with staging "/s" copies to "/s/a.rbixb" and returns "a.rbixb".
  std::expected<Copy, WorkspaceError> copied = same_path(path, dest) ? Copy::SameFile : copy(dest);
  if (!copied) return std::unexpected(copied.error());
  if (*copied == Copy::SameFile)
    DLOG_DEBUG(kTarget, "RUVA file already in staging: {}", path);
  else
    DLOG_DEBUG(kTarget, "Copied RUVA file to staging: {} -> {}", path, debug_str(dest));
  DLOG_INFO(kTarget, "Pushed RUVA file to local store: {}", *name);
  return *name;
}

std::expected<std::vector<std::string>, WorkspaceError> LocalRuvaStore::unbuilt_names() {
  // The manifest is loaded first, so an unreadable or invalid manifest fails the listing even when
  // the staging directory is gone.
  auto manifest = load_build_manifest(manifest_);
  if (!manifest) return std::unexpected(manifest.error());
  std::vector<std::string> names;
  if (!roaring_index::path_exists(staging_dir_)) return names;
  DIR* dir = ::opendir(staging_dir_.c_str());
  if (!dir) return std::unexpected(io_errno(errno));
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first is what tells the
    // two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(io_errno(err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (is_unbuilt(name, *manifest)) names.emplace_back(name);
  }
  return names;
}

std::expected<std::vector<std::string>, WorkspaceError> LocalRuvaStore::pull_unbuilt(const std::string& dest) {
  auto names = unbuilt_names();
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> targets;
  for (const auto& name : *names) {
    const std::string source = join_path(staging_dir_, name);
    std::string target = join_path(dest, name);
    // When dest is the staging directory itself nothing is copied, yet the path is still returned.
    // The first failed copy ends the pull, and copies already made stay in dest.
    if (!same_path(source, target)) {
      if (auto r = copy_file(source, target); !r) return std::unexpected(r.error());
    }
    targets.push_back(std::move(target));
  }
  DLOG_DEBUG(kTarget, "Pulled {} unbuilt RUVA files to {}", targets.size(), debug_str(dest));
  return targets;
}

std::expected<std::uint64_t, WorkspaceError> LocalRuvaStore::unbuilt_count() {
  auto names = unbuilt_names();
  if (!names) return std::unexpected(names.error());
  return names->size();
}

std::expected<void, WorkspaceError> LocalRuvaStore::mark_built(const std::vector<std::string>& files,
                                                               std::uint64_t build_id) {
  // A read-modify-write of the whole manifest: the names join built_files, and the files list
  // replaces any earlier entry for the same build id.
  auto manifest = load_build_manifest(manifest_);
  if (!manifest) return std::unexpected(manifest.error());
  manifest->built_files.insert(files.begin(), files.end());
  manifest->builds[build_id] = files;
  const std::string text = serialize_build_manifest(*manifest);
  // Written aside and renamed over, so a crash or a concurrent reader never
  // meets a half-written manifest.
  auto file = roaring_index::AtomicFile::create(manifest_);
  if (!file) return std::unexpected(WorkspaceError::io(file.error()));
  if (auto r = file->write_all(text.data(), text.size()); !r) return std::unexpected(WorkspaceError::io(r.error()));
  if (auto r = file->commit(); !r) return std::unexpected(WorkspaceError::io(r.error()));
  DLOG_INFO(kTarget, "Marked {} RUVA files as built in build {}", files.size(), build_id);
  return {};
}

}  // namespace dodidod::ruva_workspace
