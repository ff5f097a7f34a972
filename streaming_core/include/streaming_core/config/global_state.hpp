#pragma once
// The process-wide slots of the installed configuration and the shared OBO
// processor. Four slots, each behind its own poisonable reader-writer lock;
// whoever holds more than one takes them in this order: the initialised flag,
// the configuration, the OBO failure flag, the OBO processor. Readers get a
// private copy and hold no lock afterwards.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "streaming_core/config/config.hpp"
#include "streaming_core/obo/obo_processor.hpp"

namespace dodidod::streaming_core::config {

// Replaces the installed configuration; on failure nothing changes.
std::expected<void, std::string> set_global_config(ProcessorConfig config);

// Replaces the installed OBO processor; on failure nothing changes.
std::expected<void, std::string> set_global_obo_processor(obo::OboProcessor processor);

// A deep copy of the installed configuration.
std::expected<ProcessorConfig, std::string> get_global_config();

// The installed configuration itself, which is never changed (configuring
// again installs another): cheap to take where a copy is made later.
std::expected<std::shared_ptr<const ProcessorConfig>, std::string> get_global_config_shared();

// As get_global_config, with every failure as nothing.
std::optional<ProcessorConfig> try_get_global_config();

// A copy of the shared OBO processor; nothing when no configuration is
// installed, OBO is not enabled in it, the processor failed to start, or none
// is installed.
std::expected<std::optional<obo::OboProcessor>, std::string> get_global_obo_processor();

// Records, for the life of the process, that the OBO processor failed to start.
std::expected<void, std::string> mark_obo_init_failed();

// The installed global.filename_suffixes, else the built-in defaults.
FilenameSuffixes get_filename_suffixes();

// Creates the directory with its missing parents (a failure is logged as a
// warning) and restricts a directory it created to its owner (0700). An
// existing directory keeps its permissions.
void create_configured_dir(const std::filesystem::path& path);

namespace test_hooks {

enum class Slot { ConfigInitialized, GlobalConfig, OboInitFailed, GlobalOboProcessor };

// Poisons one slot's lock for good, as a failure under its write lock would.
void poison_slot(Slot slot);

}  // namespace test_hooks

}  // namespace dodidod::streaming_core::config
