#pragma once
// The staging store of finished RUVA files and its JSON build manifest.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "roaring_index/file_io.hpp"
#include "ruva_workspace/workspace_error.hpp"

namespace dodidod::ruva_workspace {

struct BuildManifest {
  std::unordered_set<std::string> built_files;
  std::unordered_map<std::uint64_t, std::vector<std::string>> builds;

  bool operator==(const BuildManifest&) const = default;
};

inline constexpr std::string_view kBuildManifestName = ".build_manifest.json";
inline constexpr std::string_view kUnbuiltSuffix = ".rbixb";

// Missing file: an empty manifest. Unreadable or not UTF-8: Io. Not a valid
// manifest: InvalidDataFormat "Failed to parse build manifest: ...".
std::expected<BuildManifest, WorkspaceError> load_build_manifest(const std::string& path);
std::expected<BuildManifest, WorkspaceError> parse_build_manifest(std::string_view text);
// Two-space pretty JSON, "built_files" first, no final newline.
std::string serialize_build_manifest(const BuildManifest& manifest);

class RuvaStore {
 public:
  virtual ~RuvaStore() = default;
  // Stages a copy of the file; returns its file name.
  virtual std::expected<std::string, WorkspaceError> push(std::string_view path) = 0;
  // As push, of a file its writer has just put out whole and kept the image of.
  virtual std::expected<std::string, WorkspaceError> push_written(std::string_view path,
                                                                  const roaring_index::WrittenImage&) {
    return push(path);
  }
  // Copies every unbuilt staged file into `dest`; returns the copies' paths.
  virtual std::expected<std::vector<std::string>, WorkspaceError> pull_unbuilt(const std::string& dest) = 0;
  virtual std::expected<void, WorkspaceError> mark_built(const std::vector<std::string>& files,
                                                         std::uint64_t build_id) = 0;
  virtual std::expected<std::uint64_t, WorkspaceError> unbuilt_count() = 0;
  virtual std::string name() const = 0;
};

class LocalRuvaStore final : public RuvaStore {
 public:
  static std::expected<std::unique_ptr<LocalRuvaStore>, WorkspaceError> create(std::string staging_dir);

  std::expected<std::string, WorkspaceError> push(std::string_view path) override;
  std::expected<std::string, WorkspaceError> push_written(std::string_view path,
                                                          const roaring_index::WrittenImage& image) override;
  std::expected<std::vector<std::string>, WorkspaceError> pull_unbuilt(const std::string& dest) override;
  std::expected<void, WorkspaceError> mark_built(const std::vector<std::string>& files,
                                                 std::uint64_t build_id) override;
  std::expected<std::uint64_t, WorkspaceError> unbuilt_count() override;
  std::string name() const override { return "local"; }

  const std::string& staging_dir() const { return staging_dir_; }
  const std::string& manifest_path() const { return manifest_; }

 private:
  LocalRuvaStore(std::string staging_dir, std::string manifest)
      : staging_dir_(std::move(staging_dir)), manifest_(std::move(manifest)) {}
  template <typename Copier>
  std::expected<std::string, WorkspaceError> push_with(std::string_view path, Copier&& copy);
  // Names of the unbuilt entries of the staging directory, in listing order.
  std::expected<std::vector<std::string>, WorkspaceError> unbuilt_names();

  std::string staging_dir_;
  std::string manifest_;
};

// Path helpers with the platform's component rules: the last ordinary
// component (none for "..", "/" or "."), and equality component by component.
std::optional<std::string> file_name_of(std::string_view path);
bool same_path(std::string_view a, std::string_view b);

}  // namespace dodidod::ruva_workspace
