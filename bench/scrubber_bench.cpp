// What the one door every text leaves by costs: a pipeline run over a 1 MiB
// JSON body with every record formatted at DEBUG, and 10,000 object posts at
// INFO against the scripted back end on 127.0.0.1, each with the scrubber at
// work (the API key, the hosts and a few settings known, as after configure)
// and the same run with the scrubber bypassed. Records go to a sink that
// drops them. Goal: at most 1.10x. The door alone over the run's records,
// and over the same records quoted in a JSON reply (escaped, so read again).
// Then thousands of calls in flight at once, each registering its secrets
// and logging while the others run: the cost per call should not grow with
// their number.
//
//   build/bench/scrubber_bench [posts]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/support/fake_backend_process.hpp"
#include "base_utils/log.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "bench_timing.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/config/global_state.hpp"
#include "streaming_core/events/document_environment.hpp"
#include "streaming_core/events/posting.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

namespace {

using namespace dodidod;
using namespace dodidod::streaming_core;
using pipeline::Bytes;
namespace log = base_utils::log;

class DroppingSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override {
    bytes += record.message.size();
    if (keep) kept.push_back(record.message);
  }
  std::size_t bytes = 0;
  bool keep = false;
  std::vector<std::string> kept;
};

// The door alone over the records of one pipeline run (as the sink got
// them): nanoseconds a record, against copying the record only.
void report_door(const std::vector<std::string>& records, const char* what) {
  std::string text;
  std::size_t seen = 0;
  const auto pass = [&](bool scrub) {
    return bench_timing::best_seconds(9, [&] {
      for (const std::string& record : records) {
        text = record;
        if (scrub) base_utils::scrub_text(text);
        seen += text.size();
      }
    });
  };
  const double scrubbed = pass(true);
  const double copied = pass(false);
  const double count = static_cast<double>(records.size());
  std::printf("the door alone, %zu %s: %6.1f ns a record (copy only %5.1f ns)\n", records.size(), what,
              (scrubbed - copied) * 1e9 / count, copied * 1e9 / count);
  if (seen == 0) std::abort();
}

// The same records as a peer's reply quotes them: JSON-escaped in a string
// (every "\"" of them escaped), so the door reads them again.
std::vector<std::string> quoted(const std::vector<std::string>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const std::string& record : records)
    out.push_back(R"({"error":"rejected","detail":)" +
                  nlohmann::json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}");
  return out;
}

std::string json_body(std::size_t size) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < size; ++i) {
    out += fmt::format(R"({{"id": {}, "name": "customer {}", "note": "ships on Tuesday to dock {}"}},)", i, i,
                       i % 17);
  }
  out.back() = ']';
  return out;
}

// The body as one block, as a Python body handed over whole.
class WholeBody final : public pipeline::BlockSource {
 public:
  explicit WholeBody(const Bytes& data) : data_(data) {}
  std::expected<std::optional<Bytes>, StreamingError> next_block() override {
    if (given_) return std::optional<Bytes>{};
    given_ = true;
    return std::optional<Bytes>(data_);
  }

 private:
  const Bytes& data_;
  bool given_ = false;
};

double run_pipeline(const Bytes& data, const config::ProcessorConfig& config, int tries = 5) {
  return bench_timing::best_seconds(tries, [&] {
    pipeline::PipelineRequest request;
    request.config = config;
    request.mime_type = "application/json";
    request.block_source = std::make_unique<WholeBody>(data);
    if (!pipeline::stream_process_core(std::move(request))) std::abort();
  });
}

double run_posts(int posts) {
  events::SystemDocumentEnvironment environment(std::vector<events::ProbeDestination>{});
  events::ObjectPost post;
  post.owner = "alice";
  post.data.kind = events::ObjectData::Kind::Bytes;
  post.data.bytes = "a,b\n1,2\n";
  return bench_timing::best_seconds(2, [&] {
    for (int i = 0; i < posts; ++i) {
      post.output_path = fmt::format("reports/x-{}.csv", i);
      if (!events::post_object(post, environment)) std::abort();
    }
  });
}

// `calls` calls in flight at once, as awaited posts are: each registers its
// secrets and logs a record while the others run, then they end in turn,
// each logging once more.
double run_churn(std::size_t calls) {
  std::vector<std::unique_ptr<base_utils::KnownSecrets>> live;
  live.reserve(calls);
  std::string record;
  std::size_t shown = 0;
  const double seconds = bench_timing::best_seconds(1, [&] {
    for (std::size_t i = 0; i < calls; ++i) {
      live.push_back(std::make_unique<base_utils::KnownSecrets>(std::vector<std::string>{
          fmt::format("sid-{}-7c1e0a", i), fmt::format("tok-{}-f00d", i)}));
      record = fmt::format("Posting event for call {} with session sid-{}-7c1e0a", i, i / 2);
      base_utils::scrub_text(record);
      shown += record.size();
    }
    for (std::size_t i = 0; i < calls; ++i) {
      live[i].reset();
      record = fmt::format("Call {} done", i);
      base_utils::scrub_text(record);
      shown += record.size();
    }
    live.clear();
  });
  if (shown == 0) std::abort();
  return seconds;
}

void report(const char* name, double scrubbed, double bypassed) {
  std::printf("%-34s scrubbed %8.3f s  bypassed %8.3f s  %5.2fx (goal <= 1.10x)\n", name, scrubbed, bypassed,
              scrubbed / bypassed);
}

}  // namespace

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::atoi(argv[1]) : 10'000;
  auto sink = std::make_shared<DroppingSink>();
  log::install_sink(sink);

  fake_backend::FakeBackend server;
  if (!backend::configure_api("bench-key-0123456789abcdef", {server.url()})) return 1;
  // What configure would have registered beside the key and the host.
  base_utils::set_setting_secrets("environment", {"admin:SH1a-pw", "SH1a-pw", "SE1a-database"});
  config::ProcessorConfig config = config::default_processor_config();
  if (!config::set_global_config(config)) return 1;

  log::set_max_level(log::Level::Debug);
  const std::string body = json_body(1 << 20);
  const Bytes data(body.begin(), body.end());
  const double pipeline_scrubbed = run_pipeline(data, config);
  base_utils::set_scrubber_bypassed(true);
  const double pipeline_bypassed = run_pipeline(data, config);
  base_utils::set_scrubber_bypassed(false);
  report("stream_process 1 MiB JSON, DEBUG", pipeline_scrubbed, pipeline_bypassed);
  base_utils::set_scrubber_bypassed(true);
  sink->keep = true;
  run_pipeline(data, config, 1);
  sink->keep = false;
  base_utils::set_scrubber_bypassed(false);
  report_door(sink->kept, "pipeline records");
  report_door(quoted(sink->kept), "pipeline records quoted in a JSON reply");
  sink->kept = {};

  log::set_max_level(log::Level::Info);
  const double posts_scrubbed = run_posts(posts);
  base_utils::set_scrubber_bypassed(true);
  const double posts_bypassed = run_posts(posts);
  base_utils::set_scrubber_bypassed(false);
  report(fmt::format("{} object posts, INFO", posts).c_str(), posts_scrubbed, posts_bypassed);
  std::printf("(record bytes seen by the sink: %zu)\n", sink->bytes);

  for (const std::size_t calls : {std::size_t{1'000}, std::size_t{10'000}}) {
    const double seconds = run_churn(calls);
    std::printf("%6zu calls in flight, registered and ended: %8.3f s  %7.2f us a call\n", calls, seconds,
                seconds * 1e6 / static_cast<double>(calls));
  }
  return 0;
}
