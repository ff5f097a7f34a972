// Path redaction against parsing and writing the same JSON once: a 64 MiB
// document with 10,000 items, and 10,000 items inside one 4 MB JSON text held
// in a string. Goal: each within 2x of the baseline, peak within 12x the text.
// Run each benchmark in a process of its own for its peak:
//   path_redaction_bench --benchmark_filter=RedactDocument64MiB
//
// With --rows it prints instead, for JSON bodies of the shapes that once made
// the rewrite quadratic or costlier than the run (deep nests of arrays, arrays
// of small objects), at 1 to 64 MiB, what the rewrite of a pipeline run
// with one denied value costs against the run of the same body with nothing
// denied: path_redaction_bench --rows [MiB ...] [--shape n]. Goals: at 64 MiB the rewrite
// costs at most that run, and its time per MiB is within 1.5x of that at 1 MiB.
// With --keys as well, the same shapes under by_keys, nothing denied and
// denied, against by_values with nothing denied, by default at 1, 16 and
// 64 MiB, and the by_keys rewrite alone, nothing denied and denied. Goals:
// the by_keys run with nothing denied within 1.3x of the by_values run, and
// the denied run no slower than it (or, read as the rewrite alone: the
// denied rewrite costing no more than the run with nothing denied).
// With --part values|keys|denied|rw|rw-denied|values-denied|rw-values and
// one --shape and size, only that part of a row runs, once (or the best of
// --tries n): for valgrind --tool=callgrind.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base_utils/log.hpp"
#include "bench_memory.hpp"
#include "bench_timing.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/obo/edge_filter.hpp"
#include "streaming_core/obo/path_redaction.hpp"
#include "streaming_core/pipeline/json_redaction.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

namespace {

using namespace dodidod::streaming_core;
using nlohmann::json;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kItems = 10'000;

struct Case {
  std::string text;
  std::vector<obo::RedactionItem> items;
};

// An array of records, `size` bytes at most; with the number of records.
std::pair<std::string, std::size_t> records(std::size_t size) {
  std::mt19937_64 rng(5);
  std::string s = "[";
  std::size_t n = 0;
  while (s.size() + 400 < size) {
    if (n) s += ',';
    s += fmt::format(R"({{"id":{},"name":"user {}","email":"u{}@example.com","note":"{}","tags":["a","b"],)"
                     R"("address":{{"street":"{} Main Street","city":"Springfield"}}}})",
                     n, rng() % 100000, n, std::string(80 + rng() % 120, 'n'), rng() % 1000);
    ++n;
  }
  return {s + "]", n};
}

std::vector<obo::RedactionItem> items_for(std::size_t records, const std::vector<std::string>& prefix) {
  std::mt19937_64 rng(6);
  std::vector<obo::RedactionItem> items;
  for (std::size_t i = 0; i < kItems; ++i) {
    std::vector<std::string> path = prefix;
    path.push_back(std::to_string(rng() % records));
    if (i % 2) {
      path.push_back("email");
    } else {
      path.insert(path.end(), {"address", "street"});
    }
    const std::uint64_t depth = path.size();
    items.push_back({std::move(path), obo::redaction_marker_text(20), depth});
  }
  return items;
}

const Case& big_document() {
  static const Case c = [] {
    auto [text, n] = records(64 * kMiB);
    return Case{std::move(text), items_for(n, {})};
  }();
  return c;
}

const Case& nested_string() {
  static const Case c = [] {
    auto [inner, n] = records(4'000'000);
    return Case{json{{"payload", inner}, {"id", 1}}.dump(), items_for(n, {"payload"})};
  }();
  return c;
}

void redact(benchmark::State& state, const Case& c) {
  dodidod::base_utils::log::set_max_level(dodidod::base_utils::log::Level::Off);
  for (auto _ : state) {
    auto out = obo::apply_path_redactions(c.text, c.items, config::RedactionStrategy::by_values());
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["text_MiB"] = static_cast<double>(c.text.size()) / kMiB;
  state.counters["process_peak_MiB"] = bench_memory::process_peak_mib();
}

// The baseline: the whole text parsed and written once; for the nested case
// also the text in its string.
void parse_and_write(benchmark::State& state, const Case& c, bool nested) {
  for (auto _ : state) {
    json doc = json::parse(c.text);
    if (nested) {
      json inner = json::parse(doc["payload"].get<std::string>());
      doc["payload"] = inner.dump();
    }
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
  state.counters["process_peak_MiB"] = bench_memory::process_peak_mib();
}

void BM_RedactDocument64MiB(benchmark::State& state) { redact(state, big_document()); }
void BM_ParseWriteDocument64MiB(benchmark::State& state) { parse_and_write(state, big_document(), false); }
void BM_RedactNestedString4MB(benchmark::State& state) { redact(state, nested_string()); }
void BM_ParseWriteNestedString4MB(benchmark::State& state) { parse_and_write(state, nested_string(), true); }

// ---- Rows: the rewrite of a pipeline run against the run -----------------

using namespace dodidod::streaming_core::pipeline;
using bench_timing::best_seconds;

// Lowercase words, `size` bytes, from `rng`.
std::string words(std::size_t size, std::mt19937_64& rng) {
  std::string out;
  while (out.size() < size) {
    for (std::uint64_t n = 3 + rng() % 6; n > 0; --n) out += static_cast<char>('a' + rng() % 26);
    out += ' ';
  }
  out.resize(size);
  return out;
}

// A body of about `size` bytes, and the texts in it longer than the
// scanner's minimum (each judged by a run), denied and allowed, each in the
// order written.
struct Body {
  std::string text;
  std::vector<std::string> denied;
  std::vector<std::string> allowed;
};

struct Shape {
  const char* name;
  std::function<Body(std::size_t size)> make;
  // The by_keys strategy of the --keys rows: the denied text's key and
  // another beside it.
  const char* keys;
};

std::string quoted_json(const std::string& text) { return json(text).dump(); }

const std::string& denied_text() {
  static const std::string d = [] {
    std::mt19937_64 rng(11);
    return "denied " + words(110, rng);
  }();
  return d;
}

// Each shape fills a body up to `size` less this, so a 64 MiB body stays
// within the rewrite's limit with its closing members.
constexpr std::size_t kRoomToClose = 8 * 1024;

// A body {"k":[E, E, ...],"z":"zz"} of about `size` bytes, whose elements
// `element(denied)` gives, the denied text in the one that crosses the
// middle.
Body denied_in_the_middle(std::size_t size, const std::function<std::string(bool denied)>& element) {
  size -= kRoomToClose;
  Body b{"{\"k\":[", {denied_text()}, {}};
  bool placed = false;
  for (std::size_t i = 0; b.text.size() < size; ++i) {
    const bool here = !placed && b.text.size() >= size / 2;
    placed = placed || here;
    b.text += (i ? "," : "") + element(here);
  }
  b.text += "],\"z\":\"zz\"}";
  return b;
}

std::vector<Shape> shapes() {
  const std::string d = quoted_json(denied_text());
  return {
      {"one name repeated, each an object holding the denied text",
       [d](std::size_t size) {
         size -= kRoomToClose;
         Body b{"{", {denied_text()}, {}};
         while (b.text.size() < size) b.text += "\"a\":{\"x\":" + d + "},";
         b.text += "\"z\":0}";
         return b;
       },
       "by_keys[(x,a)]"},
      {"a large object of distinct names, then many objects of two members",
       [d](std::size_t size) {
         size -= kRoomToClose;
         Body b{"{\"big\":{", {denied_text()}, {}};
         for (std::size_t i = 0; b.text.size() < size / 2; ++i) b.text += fmt::format("\"k{}\":{},", i, i % 10);
         b.text += "\"end\":0},\"small\":[";
         while (b.text.size() < size) b.text += "{\"p\":1,\"q\":2},";
         b.text += "{}],\"d\":" + d + "}";
         return b;
       },
       "by_keys[(d,small)]"},
      {"many names, each repeated",
       [d](std::size_t size) {
         size -= kRoomToClose;
         Body b{"{", {denied_text()}, {}};
         for (std::size_t i = 0; b.text.size() < size; ++i)
           b.text += fmt::format("\"n{0}\":1,\"n{0}\":2,\"n{0}\":3,", i % 100000);
         b.text += "\"d\":" + d + "}";
         return b;
       },
       "by_keys[(d,n1)]"},
      {"one name repeated (11 million times at 64 MiB)",
       [d](std::size_t size) {
         size -= kRoomToClose;
         Body b{"{", {denied_text()}, {}};
         b.text.reserve(size + 256);
         while (b.text.size() < size) b.text += "\"a\":1,";
         b.text += "\"d\":" + d + "}";
         return b;
       },
       "by_keys[(d,a)]"},
      {"400-level nests of a repeated name, the denied text innermost",
       [d](std::size_t size) {
         size -= kRoomToClose;
         std::string nest;
         for (int i = 0; i < 400; ++i) nest += "{\"a\":";
         nest += d + std::string(400, '}');
         Body b{"{", {denied_text()}, {}};
         while (b.text.size() < size) b.text += "\"a\":" + nest + ",";
         b.text += "\"z\":0}";
         return b;
       },
       "by_keys[(a,z)]"},
      {"records, 10,000 of their notes denied",
       [](std::size_t size) {
         size -= kRoomToClose;
         std::mt19937_64 rng(5);
         Body b{"[", {}, {}};
         std::vector<std::string> notes;
         for (std::size_t n = 0; b.text.size() + 400 < size; ++n) {
           if (n) b.text += ',';
           notes.push_back(words(80 + rng() % 120, rng));
           b.text += fmt::format(R"({{"id":{},"name":"user {}","email":"u{}@example.com","note":"{}","tags":["a","b"],)"
                                 R"("address":{{"street":"{} Main Street","city":"Springfield"}}}})",
                                 n, rng() % 100000, n, notes.back(), rng() % 1000);
         }
         b.text += "]";
         // 10,000 notes at random are denied; the verdicts are kept in the
         // order the notes are written, as a run judges them.
         std::vector<std::size_t> order(notes.size());
         for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
         std::shuffle(order.begin(), order.end(), rng);
         std::vector<char> denied(notes.size(), 0);
         for (std::size_t i = 0; i < std::min<std::size_t>(10'000, order.size()); ++i) denied[order[i]] = 1;
         for (std::size_t i = 0; i < notes.size(); ++i) (denied[i] ? b.denied : b.allowed).push_back(notes[i]);
         return b;
       },
       "by_keys[(note,email)]"},
      {"records {\"a\":D,\"b\":[1,2,{\"c\":i}],\"z\":A} in one array, D denied in every one",
       [d](std::size_t size) {
         size -= kRoomToClose;
         std::mt19937_64 rng(12);
         const std::string a = quoted_json("allowed " + words(100, rng));
         Body b{"{\"k\":[", {denied_text()}, {}};
         for (std::size_t i = 0; b.text.size() < size; ++i)
           b.text += fmt::format("{}{{\"a\":{},\"b\":[1,2,{{\"c\":{}}}],\"z\":{}}}", i ? "," : "", d, i, a);
         b.text += "]}";
         return b;
       },
       "by_keys[(a,b)]"},
      {"500-level nests of arrays, each a short string innermost, the denied text innermost in one",
       [](std::size_t size) {
         std::mt19937_64 rng(13);
         return denied_in_the_middle(size, [&](bool denied) {
           const std::string innermost = denied ? quoted_json(denied_text()) : quoted_json(words(5, rng));
           return std::string(500, '[') + innermost + std::string(500, ']');
         });
       },
       "by_keys[(k,z)]"},
      {"arrays of 1,000 one-member objects holding short strings, the denied text in one",
       [](std::size_t size) {
         std::mt19937_64 rng(14);
         return denied_in_the_middle(size, [&](bool denied) {
           std::string out = "[";
           for (int i = 0; i < 1000; ++i) {
             const std::string held = denied && i == 500 ? quoted_json(denied_text()) : quoted_json(words(3 + rng() % 8, rng));
             out += (i ? ",{\"a\":" : "{\"a\":") + held + "}";
           }
           return out + "]";
         });
       },
       "by_keys[(a,b)]"},
  };
}

// Denies the nmers it was given; knows no other.
class DenyingLookup final : public obo::EdgeLookup {
 public:
  std::set<std::uint64_t> denied;
  bool is_api_configured() const override { return true; }
  std::expected<obo::EdgeLookupResult, dodidod::streaming_core::backend::ApiError> lookup(
      std::span<const std::uint64_t> nmers) override {
    obo::EdgeLookupResult result;
    for (const std::uint64_t nmer : nmers)
      if (denied.contains(nmer)) result.nmer_to_edges[nmer] = {"denied"};
    return result;
  }
};

class Blocks final : public BlockSource {
 public:
  Blocks(const std::string& data, std::size_t size) : data_(data), size_(size) {}
  std::expected<std::optional<Bytes>, StreamingError> next_block() override {
    if (at_ >= data_.size()) return std::optional<Bytes>{};
    const std::size_t end = std::min(data_.size(), at_ + size_);
    Bytes block(data_.begin() + static_cast<std::ptrdiff_t>(at_), data_.begin() + static_cast<std::ptrdiff_t>(end));
    at_ = end;
    return std::optional<Bytes>(std::move(block));
  }

 private:
  const std::string& data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr std::size_t kBlock = 64 * 1024;

config::ProcessorConfig run_config(bool obo, const config::RedactionStrategy& strategy) {
  config::ProcessorConfig c = config::default_processor_config();
  c.ruva.enabled = false;
  c.cqf.enable_morva = false;
  // On, with no database to reach: the graph lookup decides each value.
  c.obo.enable_obo = obo;
  if (!c.global) c.global.emplace();
  c.global->redaction_strategy = strategy;
  return c;
}

std::expected<PipelineOutput, StreamingError> run_pipeline(
    const std::string& body, bool obo,
    const config::RedactionStrategy& strategy = config::RedactionStrategy::by_values(), std::size_t block = kBlock) {
  PipelineRequest request;
  request.config = run_config(obo, strategy);
  request.mime_type = "application/json";
  request.direction = "request";
  request.api_user = "bench-user";
  request.api_id = "bench-api";
  request.block_source = std::make_unique<Blocks>(body, block);
  return stream_process_core(std::move(request));
}

// The nmers of each text as a JSON value of its own.
std::set<std::uint64_t> nmers_of(const std::vector<std::string>& texts) {
  std::string doc = "{";
  for (std::size_t i = 0; i < texts.size(); ++i) doc += fmt::format("{}\"v{}\":{}", i ? "," : "", i, quoted_json(texts[i]));
  doc += "}";
  auto out = run_pipeline(doc, false);
  std::set<std::uint64_t> nmers;
  if (out)
    for (const auto& [nmer, bytes] : out->fingerprints) nmers.insert(nmer);
  return nmers;
}

// The rewrite alone, with the verdicts a run records (with `deny` false,
// as it records them when nothing is denied).
double rewrite_seconds(const Body& body, int tries,
                       const config::RedactionStrategy& strategy = config::RedactionStrategy::by_values(),
                       bool deny = true) {
  std::vector<SharedBytes> blocks;
  for (std::size_t at = 0; at < body.text.size(); at += kBlock)
    blocks.push_back(std::make_shared<const Bytes>(body.text.begin() + static_cast<std::ptrdiff_t>(at),
                                                   body.text.begin() + static_cast<std::ptrdiff_t>(std::min(body.text.size(), at + kBlock))));
  const SharedContent content(std::move(blocks));
  JsonRedaction redaction(JsonProcessor::kDefaultMinObjectLength);
  // In the order written, the two lists merged by where the texts lie.
  std::size_t d = 0, a = 0, at = 0;
  while (d < body.denied.size() || a < body.allowed.size()) {
    const std::size_t next_d = d < body.denied.size() ? body.text.find(body.denied[d], at) : std::string::npos;
    const std::size_t next_a = a < body.allowed.size() ? body.text.find(body.allowed[a], at) : std::string::npos;
    if (next_d <= next_a && next_d != std::string::npos) {
      redaction.record(body.denied[d],
                       deny ? std::optional(obo::redaction_marker_text(body.denied[d].size())) : std::nullopt);
      ++d;
      at = next_d;
    } else if (next_a != std::string::npos) {
      redaction.record(body.allowed[a], std::nullopt);
      ++a;
      at = next_a;
    } else {
      break;
    }
  }
  return best_seconds(tries, [&] {
    SharedContent out = redaction.rewrite(content, strategy, {});
    benchmark::DoNotOptimize(out);
  });
}

// Whether the start of the first denied text is still in a run's content.
bool leaked(const std::expected<PipelineOutput, StreamingError>& out, const Body& body) {
  if (!out || !out->redacted_content) return true;
  const Bytes& content = *out->redacted_content;
  const std::string_view head = std::string_view(body.denied.front()).substr(0, 40);
  return std::search(content.begin(), content.end(), head.begin(), head.end()) != content.end();
}

// The --keys rows: under each shape's by_keys strategy, the run with nothing
// denied and the run with the denied value(s), against the by_values run
// with nothing denied (which rewrites nothing), in 1 MiB blocks; and the
// by_keys rewrite alone, with nothing denied and with the denied value(s).
constexpr std::size_t kKeyBlock = kMiB;

// One part of a row, run once, for a profiler's count of instructions:
// "values", "keys" or "denied" (the whole run), "rw" or "rw-denied" (the
// rewrite alone) of a --keys row; "values-denied" (the by_values run with
// the denied value(s)) or "rw-values" (its rewrite alone) of a by_values row.
int run_key_part(const std::string& part, std::size_t mib, std::size_t shape_number, int tries, DenyingLookup& lookup) {
  const std::vector<Shape> all = shapes();
  if (shape_number == 0 || shape_number > all.size()) return 2;
  const Shape& shape = all[shape_number - 1];
  const auto strategy = config::parse_redaction_strategy(shape.keys);
  const Body body = shape.make(mib << 20);
  if (part == "denied" || part == "rw-denied" || part == "values-denied") lookup.denied = nmers_of(body.denied);
  double seconds = 0;
  if (part == "values" || part == "keys" || part == "denied" || part == "values-denied") {
    const auto& used = part.starts_with("values") ? config::RedactionStrategy::by_values() : *strategy;
    std::optional<std::expected<PipelineOutput, StreamingError>> out;
    seconds = best_seconds(tries, [&] { out = run_pipeline(body.text, true, used, kKeyBlock); });
    if (leaked(*out, body) && part.ends_with("denied")) std::printf("DENIED TEXT LEFT IN CLEAR\n");
  } else if (part == "rw" || part == "rw-denied") {
    seconds = rewrite_seconds(body, tries, *strategy, part == "rw-denied");
  } else if (part == "rw-values") {
    seconds = rewrite_seconds(body, tries);
  } else {
    return 2;
  }
  std::printf("%s, shape %zu, %zu MiB: %.5f s\n", part.c_str(), shape_number, mib, seconds);
  return 0;
}

void print_key_rows(const std::vector<std::size_t>& sizes_mib, std::optional<std::size_t> only,
                    DenyingLookup& lookup) {
  std::printf("Seconds, best of several, 1 MiB blocks, OBO by the graph lookup: by_values with nothing denied,\n"
              "by_keys with nothing denied and with the denied value(s). Goals: keys/values <= 1.3,\n"
              "denied/allowed <= 1. Then the by_keys rewrite alone (rw), with nothing denied and with\n"
              "the denied value(s), and the denied rewrite against the by_keys run with nothing denied.\n\n");
  std::printf("%-4s %10s %10s %11s %12s %15s %9s %10s %13s\n", "MiB", "values", "keys", "keys,denied", "keys/values",
              "denied/allowed", "rw", "rw,denied", "rw,denied/keys");
  const std::vector<Shape> all = shapes();
  for (std::size_t n = 0; n < all.size(); ++n) {
    if (only && *only != n + 1) continue;
    const Shape& shape = all[n];
    const auto strategy = config::parse_redaction_strategy(shape.keys);
    std::printf("%zu. %s, %s\n", n + 1, shape.name, shape.keys);
    for (const std::size_t mib : sizes_mib) {
      const Body body = shape.make(mib << 20);
      const int tries = mib <= 4 ? 5 : (mib <= 16 ? 3 : 2);
      std::optional<std::expected<PipelineOutput, StreamingError>> out;
      lookup.denied.clear();
      const double values = best_seconds(tries, [&] {
        out = run_pipeline(body.text, true, config::RedactionStrategy::by_values(), kKeyBlock);
      });
      const double keys = best_seconds(tries, [&] { out = run_pipeline(body.text, true, *strategy, kKeyBlock); });
      lookup.denied = nmers_of(body.denied);
      const double denied = best_seconds(tries, [&] { out = run_pipeline(body.text, true, *strategy, kKeyBlock); });
      const bool left = leaked(*out, body);
      out.reset();
      const double rewrite = rewrite_seconds(body, tries, *strategy, false);
      const double rewrite_denied = rewrite_seconds(body, tries, *strategy, true);
      std::printf("%-4zu %10.3f %10.3f %11.3f %12.2f %15.2f %9.3f %10.3f %13.2f%s\n", mib, values, keys, denied,
                  keys / values, denied / keys, rewrite, rewrite_denied, rewrite_denied / keys,
                  left ? "  DENIED TEXT LEFT IN CLEAR" : "");
    }
  }
}

int print_rows(const std::vector<std::size_t>& sizes_mib, std::optional<std::size_t> only, bool keys,
               const std::string& part, int tries) {
  dodidod::base_utils::log::set_max_level(dodidod::base_utils::log::Level::Off);
  const std::string dir = (std::filesystem::temp_directory_path() / fmt::format("path_redaction_bench_{}", getpid())).string();
  ::setenv("VYR_LOCAL_DATA_DIR", (dir + "/data").c_str(), 1);
  auto lookup = std::make_shared<DenyingLookup>();
  obo::set_edge_lookup(lookup);
  if (!part.empty()) {
    const int rc = run_key_part(part, sizes_mib.front(), only.value_or(0), tries, *lookup);
    std::filesystem::remove_all(dir);
    return rc;
  }
  if (keys) {
    print_key_rows(sizes_mib, only, *lookup);
    std::filesystem::remove_all(dir);
    return 0;
  }
  std::printf("Seconds, best of several: a run with nothing denied, one with the denied value(s), and the rewrite\n"
              "alone (with the verdicts that run records); by_values, 64 KiB blocks, OBO by the graph lookup.\n\n");
  std::printf("%-4s %9s %10s %10s %9s %9s %10s\n", "MiB", "run", "run,denied", "difference", "rewrite", "rw/run",
              "rw s/MiB");
  const std::vector<Shape> all = shapes();
  for (std::size_t n = 0; n < all.size(); ++n) {
    if (only && *only != n + 1) continue;
    const Shape& shape = all[n];
    std::printf("%zu. %s\n", n + 1, shape.name);
    double first_per_mib = 0;
    for (std::size_t i = 0; i < sizes_mib.size(); ++i) {
      const std::size_t mib = sizes_mib[i];
      const Body body = shape.make(mib << 20);
      const std::vector<std::string>& denied = body.denied;
      const int tries = mib <= 4 ? 5 : (mib <= 16 ? 3 : 2);
      // Each run's output is let go by the next run of its row, alike for
      // both rows; the last one is looked at untimed.
      std::optional<std::expected<PipelineOutput, StreamingError>> out;
      lookup->denied.clear();
      const double run = best_seconds(tries, [&] { out = run_pipeline(body.text, true); });
      lookup->denied = nmers_of(denied);
      const double run_denied = best_seconds(tries, [&] { out = run_pipeline(body.text, true); });
      const bool left = leaked(*out, body);
      out.reset();
      const double rewrite = rewrite_seconds(body, tries);
      const double per_mib = rewrite / static_cast<double>(mib);
      if (i == 0) first_per_mib = per_mib;
      std::printf("%-4zu %9.3f %10.3f %10.3f %9.3f %9.2f %10.4f%s\n", mib, run, run_denied, run_denied - run, rewrite,
                  rewrite / run, per_mib, left ? "  DENIED TEXT LEFT IN CLEAR" : "");
      if (i + 1 == sizes_mib.size() && i > 0)
        std::printf("     rewrite/run at %zu MiB: %.2f (goal <= 1); s/MiB at %zu MiB over %zu MiB: %.2f (goal <= 1.5)\n",
                    mib, rewrite / run, mib, sizes_mib[0], per_mib / first_per_mib);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--rows") continue;
    std::vector<std::size_t> sizes;
    std::optional<std::size_t> only;
    bool keys = false;
    std::string part;
    int tries = 1;
    for (int j = i + 1; j < argc; ++j) {
      if (std::string_view(argv[j]) == "--shape" && j + 1 < argc) {
        only = std::stoul(argv[++j]);
      } else if (std::string_view(argv[j]) == "--part" && j + 1 < argc) {
        part = argv[++j];
      } else if (std::string_view(argv[j]) == "--tries" && j + 1 < argc) {
        tries = std::stoi(argv[++j]);
      } else if (std::string_view(argv[j]) == "--keys") {
        keys = true;
      } else {
        sizes.push_back(std::stoul(argv[j]));
      }
    }
    if (sizes.empty()) sizes = keys ? std::vector<std::size_t>{1, 16, 64} : std::vector<std::size_t>{1, 4, 16, 64};
    return print_rows(sizes, only, keys, part, tries);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

BENCHMARK(BM_ParseWriteDocument64MiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RedactDocument64MiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ParseWriteNestedString4MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RedactNestedString4MB)->Unit(benchmark::kMillisecond)->Iterations(3);
