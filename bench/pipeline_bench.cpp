// Whole pipeline runs over generated 64 MiB inputs (random bytes, text, JSON),
// as one buffer and in 8 KiB blocks, each timed beside SHA-256 of the same
// bytes. Index files go to a temporary directory. The OBO modes (obo-off,
// obo-none, obo-all) run the text input in 8 KiB blocks against a PostgreSQL
// cluster of their own, with a lookup double that knows no nmer or denies
// every one, each best in a process of its own for its peak RSS.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base_utils/large_buffer.hpp"
#include "pg_test_cluster.hpp"
#include "streaming_core/obo/edge_filter.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

namespace {

using namespace dodidod::streaming_core;
using namespace dodidod::streaming_core::pipeline;

constexpr std::size_t kSize = 64 * 1024 * 1024;

std::uint64_t next(std::uint64_t& s) {
  s = s * 6364136223846793005ULL + 1442695040888963407ULL;
  return s >> 29;
}

Bytes random_input() {
  std::uint64_t s = 1;
  Bytes out(kSize);
  for (auto& b : out) b = static_cast<std::uint8_t>(next(s));
  return out;
}

Bytes text_input() {
  std::uint64_t s = 2;
  Bytes out;
  out.reserve(kSize + 16);
  while (out.size() < kSize) {
    for (std::uint64_t n = 2 + next(s) % 9; n > 0; --n) out.push_back(static_cast<std::uint8_t>('a' + next(s) % 26));
    out.push_back(next(s) % 14 == 0 ? '\n' : ' ');
  }
  out.resize(kSize);
  return out;
}

Bytes json_input(const Bytes& text) {
  std::string doc = "[";
  std::size_t at = 0;
  for (std::uint64_t i = 0; doc.size() < kSize; ++i) {
    const std::size_t len = 40 + i % 300;
    std::string value(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(at + len));
    for (auto& c : value) c = c == '\n' ? ' ' : c;
    at = (at + len) % (kSize - 400);
    doc += fmt::format(R"({{"id":{},"user":"u{}","note":"{}","score":{}}},)", i, i % 977, value, i % 1000);
  }
  doc.back() = ']';
  return Bytes(doc.begin(), doc.end());
}

class Blocks final : public BlockSource {
 public:
  Blocks(const Bytes& data, std::size_t size) : data_(data), size_(size) {}
  std::expected<std::optional<Bytes>, StreamingError> next_block() override {
    if (at_ >= data_.size()) return std::optional<Bytes>{};
    const std::size_t end = std::min(data_.size(), at_ + size_);
    // Copied as the module's input sources copy a Python body.
    Bytes block = dodidod::base_utils::large_copy(data_.data() + at_, data_.data() + end);
    at_ = end;
    return std::optional<Bytes>(std::move(block));
  }

 private:
  const Bytes& data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "one" or "8k" as the second argument runs only that block size.
std::string g_blocks;

void report(const char* name, const Bytes& data, const std::string& mime, const config::ProcessorConfig& config) {
  Bytes digest(32);
  auto start = std::chrono::steady_clock::now();
  SHA256(data.data(), data.size(), digest.data());
  const double sha = seconds_since(start);

  for (std::size_t block : {data.size(), std::size_t{8192}}) {
    if ((g_blocks == "one" && block != data.size()) || (g_blocks == "8k" && block == data.size())) continue;
    PipelineRequest request;
    request.config = config;
    request.mime_type = mime;
    request.block_source = std::make_unique<Blocks>(data, block);
    start = std::chrono::steady_clock::now();
    auto out = stream_process_core(std::move(request));
    const double run = seconds_since(start);
    std::printf("%-7s %-9s %8.3f s  %6.2fx SHA-256  %s\n", name, block == data.size() ? "one block" : "8 KiB",
                run, run / sha, out ? "" : out.error().display().c_str());
  }
}

class Verdict final : public obo::EdgeLookup {
 public:
  explicit Verdict(bool deny) : deny_(deny) {}
  bool is_api_configured() const override { return true; }
  std::expected<obo::EdgeLookupResult, backend::ApiError> lookup(std::span<const std::uint64_t> nmers) override {
    obo::EdgeLookupResult result;
    if (deny_) {
      for (const std::uint64_t nmer : nmers) result.nmer_to_edges[nmer] = {"denied"};
    }
    return result;
  }

 private:
  bool deny_;
};

int run_obo_mode(const std::string& mode, config::ProcessorConfig config) {
  dodidod::test_support::PgCluster cluster;
  const auto& info = cluster.info();
  config.obo.enable_obo = mode != "obo-off";
  config.obo.postgres_host = info.host;
  config.obo.postgres_port = info.port;
  config.obo.postgres_user = info.login_user;
  config.obo.postgres_password = info.login_password;
  config.obo.postgres_database = info.database;
  config.cqf.enable_morva = false;
  obo::set_edge_lookup(std::make_shared<Verdict>(mode == "obo-all"));
  // The call log would grow by every call; the bench times the call shape.
  dodidod::test_support::PgAdmin(info).query(
      "CREATE OR REPLACE FUNCTION public.request_obo(nmers bigint[], api_user text, api_id text) "
      "RETURNS TABLE (user_name text, obo_api_id text) LANGUAGE sql SECURITY DEFINER AS "
      "$$ SELECT NULL::text, NULL::text WHERE false $$");
  const Bytes text = text_input();
  PipelineRequest request;
  request.config = config;
  request.mime_type = "text/plain";
  request.api_user = "bench-user";
  request.api_id = "bench-api";
  request.block_source = std::make_unique<Blocks>(text, 8192);
  const auto start = std::chrono::steady_clock::now();
  auto out = stream_process_core(std::move(request));
  const double run = seconds_since(start);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%-8s text 8 KiB %8.3f s  output %.0f MiB  peak RSS %.0f MiB (input %.0f MiB)  %s\n", mode.c_str(), run,
              out ? static_cast<double>(out->redacted_content.size()) / (1024.0 * 1024.0) : 0.0,
              static_cast<double>(usage.ru_maxrss) / 1024.0, static_cast<double>(text.size()) / (1024.0 * 1024.0),
              out ? "" : out.error().display().c_str());
  return out ? 0 : 1;
}

}  // namespace

// With an argument (random, text or json) only that input is generated and
// run, so the peak RSS belongs to it alone; a second one (one, 8k) keeps one
// block size.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  g_blocks = argc > 2 ? argv[2] : "";
  const std::string dir = (std::filesystem::temp_directory_path() / fmt::format("pipeline_bench_{}", getpid())).string();
  ::setenv("VYR_LOCAL_DATA_DIR", (dir + "/data").c_str(), 1);
  config::ProcessorConfig config = config::default_processor_config();
  config.ruva.file_path = dir + "/out";
  // One 64 MiB JSON block is above the scanner's default 1 MiB limit.
  config.json.max_buffer_size = 2 * kSize;
  if (only.starts_with("obo-")) {
    const int status = run_obo_mode(only, config);
    std::filesystem::remove_all(dir);
    return status;
  }

  std::size_t held = 0;
  if (only.empty() || only == "random") {
    const Bytes random = random_input();
    held = std::max(held, random.size());
    report("random", random, "application/octet-stream", config);
  }
  if (only.empty() || only == "text" || only == "json") {
    const Bytes text = text_input();
    if (only != "json") report("text", text, "text/plain", config);
    if (only != "text") {
      const Bytes json = json_input(text);
      held = std::max(held, json.size());
      report("json", json, "application/json", config);
    }
    held = std::max(held, text.size());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.0f MiB, largest input %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0,
              static_cast<double>(held) / (1024.0 * 1024.0));
  std::filesystem::remove_all(dir);
  return 0;
}
