// A pipeline run with MORVA lookups on and a configured client asks the
// scripted graph query for its nmers and carries the answer in its output.
#include <gtest/gtest.h>

#include <string>

#include "backend_test_support.hpp"
#include "base_utils/log_capture.hpp"
#include "pipeline_test_support.hpp"

namespace pipeline_test {
namespace {

namespace log = dodidod::base_utils::log;
namespace backend = dodidod::streaming_core::backend;
using nlohmann::json;
using backend::testing::fake_backend;

constexpr const char* kTarget = "dodidod::stream_process_core";

std::string words(std::size_t size) {
  std::string out;
  std::uint64_t state = 7;
  while (out.size() < size) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    out += static_cast<char>('a' + (state >> 33) % 26);
    if ((state >> 40) % 7 == 0) out += ' ';
  }
  return out;
}

TEST_F(PipelineFixture, LooksUpItsNmersThroughTheConfiguredClient) {
  backend::testing::use_fake_backend(fake_backend().url(), 1);
  auto c = config();
  c.cqf.enable_morva = true;
  const Bytes text = bytes_of(words(4000));

  auto& sink = log::capture();
  PipelineOutput first = run_ok(request_with(c, {text}, "text/plain"));
  auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 1u);
  json qlist = json::parse(requests[0]["body_text"].get<std::string>())["qlist"];
  ASSERT_FALSE(qlist.empty());
  EXPECT_TRUE(sink.contains(kTarget, fmt::format("Querying Tazel API for {} nmers", qlist.size())));
  EXPECT_TRUE(first.nmer_to_edges.empty());  // the default reply knows no edges

  // The reply names one of the nmers; nothing was cached, so it is asked again.
  const std::uint64_t nmer = qlist[0];
  fake_backend().script("/v1/graph/query", json::array({{{"graph", {{std::to_string(nmer), {"e1"}}}},
                                                         {"graph_edges", {{"e1", {{"auth.allow", "{all}"}}}}}}}));
  PipelineOutput second = run_ok(request_with(c, {text}, "text/plain"));
  ASSERT_EQ(second.nmer_to_edges.size(), 1u);
  EXPECT_EQ(second.nmer_to_edges.at(nmer), std::vector<std::string>{"e1"});
  EXPECT_EQ(second.edge_to_auth.at("e1")["auth.allow"], "{all}");

  // A failed lookup is a warning and two empty maps.
  sink.clear();
  fake_backend().script("/v1/graph/query", json::array({{{"status", 500}, {"body", "down"}}}));
  PipelineOutput third = run_ok(request_with(c, {bytes_of(words(3000) + "x")}, "text/plain"));
  EXPECT_TRUE(third.nmer_to_edges.empty());
  EXPECT_TRUE(sink.contains(kTarget, "Failed to lookup nmer data: Server returned error 500: down. Continuing "
                                     "without edge/auth data."));
}

}  // namespace
}  // namespace pipeline_test
