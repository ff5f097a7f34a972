/*
 * Test helpers for the pipeline: byte and text conversion, SHA-256 and hex output, ways to cut
 * data into blocks, an in-memory block source and a fixture. The fixture builds each request
 * around a VectorSource that writes its pull count and any pull after the end into the fixture's
 * own fields. TearDown then fails the case if such a pull happened. run_ok runs
 * stream_process_core and turns an error into a recorded failure.
 */
#pragma once
// Block sources, configuration and workspace fixtures for the pipeline tests.

#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../ruva_workspace/test_support.hpp"
#include "ruva_workspace/workspace.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

namespace pipeline_test {

using namespace dodidod::streaming_core;
using namespace dodidod::streaming_core::pipeline;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The digest buffer is sized to 32 bytes before the call, because SHA256 writes its output into
// the buffer it is given.
inline Bytes sha256_of(const Bytes& data) {
  Bytes digest(32);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

// Each byte becomes two lowercase digits, high nibble first, so 0xA5 gives "a5".
inline std::string hex(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// `data` cut into blocks of `size` bytes (the last may be shorter).
inline std::vector<Bytes> split(const Bytes& data, std::size_t size) {
  std::vector<Bytes> blocks;
  // Empty data gives no blocks; 10 bytes at size 4 give blocks of 4, 4 and 2.
  for (std::size_t at = 0; at < data.size(); at += size)
    blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + size)));
  return blocks;
}

// `text` cut at `cuts` (ascending offsets).
inline std::vector<Bytes> blocks_at(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::vector<Bytes> out;
  std::size_t from = 0;
  // The result has one more block than there are cuts: "abcdef" cut at {2, 4} gives "ab", "cd" and
  // "ef".
  for (const std::size_t to : cuts) out.push_back(bytes_of(text.substr(from, to - from))), from = to;
  out.push_back(bytes_of(text.substr(from)));
  return out;
}

// The offsets of `cuts` moved back to the start of the character each falls in.
inline std::vector<std::size_t> at_character_starts(const std::string& text, std::vector<std::size_t> cuts) {
  // UTF-8 continuation bytes have the form 10xxxxxx. For "é" (C3 A9), a cut at the A9 moves back
  // one byte to the C3.
  for (std::size_t& at : cuts)
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return cuts;
}

inline Bytes joined(const std::vector<SharedBytes>& blocks) {
  Bytes out;
  for (const auto& b : blocks) out.insert(out.end(), b->begin(), b->end());
  return out;
}

// Hands out in-memory blocks; fails with an Input error on pull `fail_on`
// (1-based). Counts pulls and flags a pull after the end or an error.
class VectorSource final : public BlockSource {
 public:
  VectorSource(std::vector<Bytes> blocks, std::optional<int> fail_on, int* pulls, bool* pulled_after_end)
      : blocks_(std::move(blocks)), fail_on_(fail_on), pulls_(pulls), pulled_after_end_(pulled_after_end) {}

  std::expected<std::optional<Bytes>, StreamingError> next_block() override {
    // Set only when a pull follows one that returned the end or an error.
    if (done_ && pulled_after_end_) *pulled_after_end_ = true;
    // Every pull is counted, including failing pulls and pulls after the end.
    const int pull = ++count_;
    if (pulls_) *pulls_ = pull;
    // The failure is checked before the remaining blocks, so it replaces whatever block pull
    // fail_on would have returned.
    if (fail_on_ && pull == *fail_on_) {
      done_ = true;
      return std::unexpected(StreamingError::input("boom on pull " + std::to_string(pull)));
    }
    if (next_ == blocks_.size()) {
      done_ = true;
      // An empty optional marks the end of the stream.
      return std::optional<Bytes>{};
    }
    // Each block is moved out and handed over once.
    return std::optional<Bytes>(std::move(blocks_[next_++]));
  }

 private:
  std::vector<Bytes> blocks_;
  std::size_t next_ = 0;
  std::optional<int> fail_on_;
  int count_ = 0;
  bool done_ = false;
  int* pulls_;
  bool* pulled_after_end_;
};

// A temporary output directory and workspace root; the process-wide workspace
// is emptied around each case and the environment restored.
struct PipelineFixture : ::testing::Test {
  ruva_test::EnvGuard env;
  ruva_test::TempDir tmp;
  int pulls = 0;
  bool pulled_after_end = false;

  void SetUp() override {
    // Resetting here and in TearDown keeps cases from sharing workspace state.
    dodidod::ruva_workspace::reset_global_workspace_for_test();
    // staging_dir is derived from this data directory.
    env.set("VYR_LOCAL_DATA_DIR", tmp / "data");
    env.unset("VYR_DEPLOYMENT_MODE");
  }
  void TearDown() override {
    dodidod::ruva_workspace::reset_global_workspace_for_test();
    // A pipeline that keeps pulling after the end or an error fails the case here.
    EXPECT_FALSE(pulled_after_end);
  }

  std::string out_dir() const { return tmp / "out"; }
  std::string staging_dir() const { return tmp / "data/intersector/staging"; }

  config::ProcessorConfig config() const {
    config::ProcessorConfig c = config::default_processor_config();
    c.ruva.file_path = out_dir();
    return c;
  }

  PipelineRequest request(std::vector<Bytes> blocks, std::string mime = "application/octet-stream",
                          std::optional<int> fail_on = std::nullopt) {
    return request_with(config(), std::move(blocks), std::move(mime), fail_on);
  }

  PipelineRequest request_with(config::ProcessorConfig c, std::vector<Bytes> blocks,
                               std::string mime = "application/octet-stream",
                               std::optional<int> fail_on = std::nullopt) {
    PipelineRequest r;
    r.config = std::move(c);
    r.mime_type = std::move(mime);
    // The source writes into this fixture's fields, so the fixture must outlive the request.
    r.block_source = std::make_unique<VectorSource>(std::move(blocks), fail_on, &pulls, &pulled_after_end);
    return r;
  }

  PipelineOutput run_ok(PipelineRequest r) {
    auto out = stream_process_core(std::move(r));
    // An error is recorded as a failure and a default PipelineOutput is returned, so the case
    // carries on to its checks.
    if (!out) ADD_FAILURE() << out.error().display();
    return out ? std::move(*out) : PipelineOutput{};
  }
};

// Restores the working directory on scope exit.
struct CwdGuard {
  // Member initializers run before the constructor body, so this saves the directory before it
  // changes.
  std::filesystem::path saved = std::filesystem::current_path();
  explicit CwdGuard(const std::filesystem::path& to) { std::filesystem::current_path(to); }
  ~CwdGuard() { std::filesystem::current_path(saved); }
};

}  // namespace pipeline_test
