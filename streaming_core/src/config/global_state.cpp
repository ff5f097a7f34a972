#include "streaming_core/config/global_state.hpp"

#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/rwlock.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/errors.hpp"
#include "streaming_core/obo/obo_processor.hpp"

DODIDOD_LOG_MODULE("streaming_core")

namespace dodidod::streaming_core::config {
namespace {

using base_utils::PoisonableRwLock;
using base_utils::PoisonError;

// Created on first use (race-free, and anew in a child forked during it) and never destroyed, so threads that outlive
// static destruction still find them. A forked child gets them unlocked.
PoisonableRwLock<bool>& config_initialized_slot() {
  static constinit base_utils::MadeOnce<PoisonableRwLock<bool>> slot;
  return slot.get([] { return base_utils::renewed_in_forked_children(new PoisonableRwLock<bool>(false)); });
}

// Installed configurations are never changed, only replaced, so a reader
// shares one instead of copying it under the lock.
PoisonableRwLock<std::shared_ptr<const ProcessorConfig>>& global_config_slot() {
  static constinit base_utils::MadeOnce<PoisonableRwLock<std::shared_ptr<const ProcessorConfig>>> slot;
  return slot.get([] {
    return base_utils::renewed_in_forked_children(new PoisonableRwLock<std::shared_ptr<const ProcessorConfig>>());
  });
}

PoisonableRwLock<bool>& obo_init_failed_slot() {
  static constinit base_utils::MadeOnce<PoisonableRwLock<bool>> slot;
  return slot.get([] { return base_utils::renewed_in_forked_children(new PoisonableRwLock<bool>(false)); });
}

PoisonableRwLock<std::optional<obo::OboProcessor>>& global_obo_processor_slot() {
  static constinit base_utils::MadeOnce<PoisonableRwLock<std::optional<obo::OboProcessor>>> slot;
  return slot.get([] {
    return base_utils::renewed_in_forked_children(new PoisonableRwLock<std::optional<obo::OboProcessor>>());
  });
}

std::unexpected<std::string> lock_failure(std::string_view what, const PoisonError& error) {
  return std::unexpected(fmt::format("Failed to acquire {}: {}", what, error.text()));
}

}  // namespace

std::expected<void, std::string> set_global_config(ProcessorConfig config) {
  auto initialized = config_initialized_slot().write();
  if (!initialized) return lock_failure("initialization write lock", initialized.error());
  auto slot = global_config_slot().write();
  if (!slot) return lock_failure("configuration write lock", slot.error());
  **slot = std::make_shared<const ProcessorConfig>(std::move(config));
  **initialized = true;
  return {};
}

std::expected<void, std::string> set_global_obo_processor(obo::OboProcessor processor) {
  std::optional<obo::OboProcessor> previous;
  {
    auto slot = global_obo_processor_slot().write();
    if (!slot) return lock_failure("OBO processor write lock", slot.error());
    previous = std::exchange(**slot, std::move(processor));
  }
  // The replaced processor lets go of its pool once the lock is released:
  // its release lines reach the log sink, which may take the interpreter lock.
  if (previous) obo::release(*previous);
  return {};
}

std::expected<std::shared_ptr<const ProcessorConfig>, std::string> get_global_config_shared() {
  auto initialized = config_initialized_slot().read();
  if (!initialized) return lock_failure("initialization lock", initialized.error());
  if (!**initialized)
    return std::unexpected(std::string("Global configuration not initialized. Call configure first."));
  auto slot = global_config_slot().read();
  if (!slot) return lock_failure("configuration lock", slot.error());
  if (!**slot) return std::unexpected(std::string("Internal error: Configuration state inconsistent."));
  return **slot;
}

std::expected<ProcessorConfig, std::string> get_global_config() {
  auto shared = get_global_config_shared();
  if (!shared) return std::unexpected(std::move(shared.error()));
  return **shared;
}

std::optional<ProcessorConfig> try_get_global_config() {
  auto config = get_global_config();
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::expected<std::optional<obo::OboProcessor>, std::string> get_global_obo_processor() {
  // Its record is emitted once the slots' locks are let go.
  return base_utils::log::emit_after([]() -> std::expected<std::optional<obo::OboProcessor>, std::string> {
    auto initialized = config_initialized_slot().read();
    if (!initialized) return lock_failure("initialization lock", initialized.error());
    if (!**initialized) return std::nullopt;
    auto config = global_config_slot().read();
    if (!config) return lock_failure("configuration lock", config.error());
    // An empty slot is treated like an enabled configuration.
    if (const auto& installed = **config; installed && installed->obo.enable_obo != true) {
      DLOG_DEBUG("dodidod::obo_processor",
                 "get_global_obo_processor: OBO is disabled in configuration, returning None");
      return std::nullopt;
    }
    auto failed = obo_init_failed_slot().read();
    if (!failed) return lock_failure("OBO failure lock", failed.error());
    if (**failed) return std::nullopt;
    auto processor = global_obo_processor_slot().read();
    if (!processor) return lock_failure("OBO processor lock", processor.error());
    return **processor;
  });
}

std::expected<void, std::string> mark_obo_init_failed() {
  auto failed = obo_init_failed_slot().write();
  if (!failed) return lock_failure("OBO failure write lock", failed.error());
  **failed = true;
  return {};
}

FilenameSuffixes get_filename_suffixes() {
  auto config = get_global_config_shared();
  if (config && (*config)->global) return (*config)->global->filename_suffixes;
  return default_filename_suffixes();
}

void create_configured_dir(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  // "a/b/" names the directory "a/b"; without this the parents step would
  // create it and it would then look pre-existing.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path dir(text);

  std::error_code ec;
  if (dir.has_parent_path() && !dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  bool created = false;
  if (!ec) created = fs::create_directory(dir, ec);
  if (ec) {
    DLOG_WARN(kConfigLogTarget, "Failed to create {}: {}", path.string(), io_error_text(ec));
    return;
  }
  // Only a directory made here is narrowed to its owner; an existing one may
  // be shared on purpose.
  if (created) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

namespace test_hooks {

void poison_slot(Slot slot) {
  switch (slot) {
    case Slot::ConfigInitialized: config_initialized_slot().poison_for_test(); break;
    case Slot::GlobalConfig: global_config_slot().poison_for_test(); break;
    case Slot::OboInitFailed: obo_init_failed_slot().poison_for_test(); break;
    case Slot::GlobalOboProcessor: global_obo_processor_slot().poison_for_test(); break;
  }
}

}  // namespace test_hooks

}  // namespace dodidod::streaming_core::config
