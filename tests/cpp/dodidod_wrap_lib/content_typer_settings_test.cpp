#include <gtest/gtest.h>

#include "dodidod_wrap_lib/content_typer_settings.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/config/global_state.hpp"

namespace dodidod::dodidod_wrap_lib {
namespace {

namespace config = streaming_core::config;
using Patterns = std::vector<std::string>;

// The process's configuration is shared, so one test walks the states in order.
TEST(ContentTyperSettings, OverlayAndGuardFollowTheInstalledConfiguration) {
  // Not initialised: the content typer's own defaults.
  const content_typer::ContentTyperConfig defaults = content_typer::default_content_typer_config();
  content_typer::ContentTyperConfig got = content_typer_config_from_global();
  EXPECT_EQ(got.flatten_min_length, defaults.flatten_min_length);
  EXPECT_EQ(got.struct_types, defaults.struct_types);
  EXPECT_TRUE(is_internal_file("index.pcqfb"));

  // The start-up default: the top-level minimum length of 64 applies.
  ASSERT_TRUE(config::set_global_config(config::default_processor_config()));
  got = content_typer_config_from_global();
  EXPECT_EQ(got.flatten_min_length, 64u);
  EXPECT_EQ(got.ignore_types, defaults.ignore_types);
  EXPECT_EQ(got.nested_json_depth, defaults.nested_json_depth);
  EXPECT_TRUE(got.normalize_decoded_text);

  // Set lists replace the defaults whole (an empty one too); set limits win.
  config::ProcessorConfig processor = config::default_processor_config();
  processor.min_object_length.reset();
  processor.content_typer.struct_types = Patterns{"application/x-mine"};
  processor.content_typer.ignore_types = Patterns{};
  processor.content_typer.max_expansion_ratio = 7.5;
  processor.content_typer.max_output_size = 1234;
  processor.content_typer.max_unwrap_iterations = 0;
  processor.content_typer.parse_structured = false;
  processor.global.emplace();
  processor.global->filename_suffixes = {".mine", "", ".rbixb", ".rbixk", ".pnmr"};
  ASSERT_TRUE(config::set_global_config(processor));
  got = content_typer_config_from_global();
  EXPECT_EQ(got.struct_types, Patterns{"application/x-mine"});
  EXPECT_EQ(got.ignore_types, Patterns{});
  EXPECT_EQ(got.script_types, defaults.script_types);
  EXPECT_EQ(got.max_expansion_ratio, 7.5);
  EXPECT_EQ(got.max_output_size, 1234u);
  EXPECT_EQ(got.max_unwrap_iterations, 0u);
  EXPECT_FALSE(got.parse_structured);
  EXPECT_EQ(got.flatten_min_length, defaults.flatten_min_length);

  // The guard: configured suffixes at once, an empty one ignored, fixed ones always.
  struct Case {
    const char* name;
    bool refused;
  };
  for (const Case c : {Case{"a.mine", true}, Case{"a.pcqfb", false}, Case{"body.txt", false}, Case{".cqf", true},
                       Case{"x.ruva", true}, Case{"x.RUVA", false}, Case{"x.cqf.txt", false}, Case{"cqf", false},
                       Case{"x.pcqft", true}, Case{"x.pcqf", true}, Case{"x.pnmr", true}})
    EXPECT_EQ(is_internal_file(c.name), c.refused) << c.name;
}

}  // namespace
}  // namespace dodidod::dodidod_wrap_lib
