// The locator masker that every log record and error text passes: a record
// without "://" (the common case) must cost one scan, and a text full of URLs
// time linear in its length. Per text on one core; bytes per second shown.
#include <benchmark/benchmark.h>

#include <string>

#include "base_utils/url_secrets.hpp"

namespace {

using namespace dodidod::base_utils;

const std::string kPlainRecord =
    "JSON Processor block 12: Found 1 key-value pairs during processing; Mapped 17 fingerprints to JSON path "
    "'items.3.description' after 4 blocks of 8192 bytes";
const std::string kUrlRecord =
    "Request attempt 1 failed for HTTPS://svc:pw-7Q@api.example.com:8443/v1/storage/alice/x.csv;jsessionid=abc"
    "?X-Amz-Signature=0123456789abcdef&page=2: Could not connect";

std::string many_urls(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "see http://u:p@h.example/a;v=1/b%3Fsig=x%26n=2 and ";
  return text;
}

void mask_record(benchmark::State& state, const std::string& record) {
  for (auto _ : state) {
    std::string text = record;
    mask_url_secrets_in_place(text);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}

void BM_RecordWithoutLocator(benchmark::State& state) { mask_record(state, kPlainRecord); }
void BM_RecordWithOneUrl(benchmark::State& state) { mask_record(state, kUrlRecord); }
void BM_TextFullOfUrls(benchmark::State& state) { mask_record(state, many_urls(static_cast<std::size_t>(state.range(0)))); }

// Forms that once cost time quadratic in their length: URLs nested without
// a blank between them, and many "?" after a host.
void BM_NestedUrls(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "a://b";
  mask_record(state, text);
}
void BM_ManyQuestionMarks(benchmark::State& state) {
  std::string text = "see http://h.example/";
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "x?";
  mask_record(state, text);
}
void BM_NestedUrlsInAPath(benchmark::State& state) {
  std::string path;
  while (path.size() < static_cast<std::size_t>(state.range(0))) path += "a/b://c";
  for (auto _ : state) benchmark::DoNotOptimize(mask_path_secrets(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * path.size()));
}

void BM_ObjectPath(benchmark::State& state) {
  const std::string path = "alice/reports/2024/x.csv;jsessionid=abc%3FX-Amz-Signature=0123456789abcdef";
  for (auto _ : state) benchmark::DoNotOptimize(mask_path_secrets(path));
}

BENCHMARK(BM_RecordWithoutLocator);
BENCHMARK(BM_RecordWithOneUrl);
BENCHMARK(BM_TextFullOfUrls)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_NestedUrls)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ManyQuestionMarks)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_NestedUrlsInAPath)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ObjectPath);

}  // namespace

BENCHMARK_MAIN();
