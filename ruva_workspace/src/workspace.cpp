/*
 * Keeps one process-wide Workspace behind a reader-writer lock that is built on first use and then
 * shared by every caller. get_or_init fills the one-time Cell with double-checked locking, and the
 * first initializer to succeed decides the workspace for the whole process. If
 * register_and_push_ruva runs first, the env-only config wins and a later init_workspace_once
 * keeps it, ignoring its configured root. A failed initializer stores nothing, so the next caller
 * runs its own initializer. The test helpers reset, poison or inspect the Cell directly.
 */
#include "ruva_workspace/workspace.hpp"

#include <atomic>
#include <mutex>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/fork_watch.hpp"
#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/rwlock.hpp"

DODIDOD_LOG_MODULE("ruva_workspace")

namespace dodidod::ruva_workspace {

namespace {

constexpr std::string_view kTarget = "dodidod::ruva_workspace";
using base_utils::debug_str;
using WorkspaceLock = base_utils::PoisonableRwLock<Workspace>;

// A one-time cell that stays empty when its initialiser fails, so the next
// caller runs its own; the lock it holds is never freed. A forked child gets
// both locks unlocked.
struct Cell {
  std::mutex init;
  std::atomic<WorkspaceLock*> value{nullptr};

  void renew_after_fork() {
    base_utils::renew_after_fork(init);
    if (WorkspaceLock* lock = value.load(std::memory_order_acquire)) lock->renew_after_fork();
  }
};

Cell& cell() {
  // The Cell is allocated with new, made once and never deleted.
  static constinit base_utils::MadeOnce<Cell> instance;
  return instance.get([] { return base_utils::renewed_in_forked_children(new Cell); });
}

template <typename Init>
std::expected<WorkspaceLock*, WorkspaceError> get_or_init(Init&& initializer) {
  Cell& c = cell();
  // This acquire load pairs with the release store below, so a reader that sees the pointer also
  // sees the finished lock and workspace without taking the mutex.
  if (auto* lock = c.value.load(std::memory_order_acquire)) return lock;
  std::lock_guard hold(c.init);
  // Checks again under the mutex, because another thread may have stored a lock while this one
  // waited.
  if (auto* lock = c.value.load(std::memory_order_acquire)) return lock;
  // The initializer runs while holding the init mutex, so concurrent first callers block here
  // until it returns rather than building a second workspace.
  auto workspace = initializer();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto* lock = new WorkspaceLock(std::move(*workspace));
  c.value.store(lock, std::memory_order_release);
  return lock;
}

}  // namespace

std::string display(const RegisterError& error) {
  // Each alternative of the variant provides its own display().
  return std::visit([](const auto& e) { return e.display(); }, error);
}

std::expected<Workspace, WorkspaceError> initialize_workspace(const WorkspaceConfig& config) {
  // The directories must exist before the store is created inside staging_dir.
  if (auto r = prepare_directories(config); !r) return std::unexpected(r.error());
  auto store = LocalRuvaStore::create(config.staging_dir);
  if (!store) return std::unexpected(store.error());
  DLOG_INFO(kTarget, "Workspace initialized: mode={}, store={}, base_dir={}", deployment_mode_name(config.mode()),
            (*store)->name(), debug_str(config.base_dir));
  return Workspace{config, config.layout(), std::move(*store)};
}

std::expected<Workspace, WorkspaceError> init_workspace(const std::optional<std::string>& configured_root) {
  WorkspaceConfig config = from_env(configured_root);
  DLOG_INFO(kTarget, "Initializing workspace with base_dir={}", debug_str(config.base_dir));
  return initialize_workspace(config);
}

std::expected<Workspace, WorkspaceError> ensure_workspace() {
  DLOG_WARN(kTarget,
            "Workspace accessed before init_workspace() was called. Using env-var-only config resolution "
            "(config JSON paths unavailable). Ensure streaming_core::configure() is called first.");
  // Passing nullopt makes choose_root skip the configured root and go straight to the environment
  // and fallback paths.
  return initialize_workspace(from_env(std::nullopt));
}

// Both hold a native lock while the workspace logs (the one-time mutex, the
// workspace lock), so their records reach the sink after the locks are let go.
std::expected<void, WorkspaceInitError> init_workspace_once(std::optional<std::string> configured_root) {
  return base_utils::log::emit_after([&]() -> std::expected<void, WorkspaceInitError> {
    // When a workspace already exists, this returns success and configured_root is ignored.
    auto lock = get_or_init([&] { return init_workspace(configured_root); });
    if (!lock) return std::unexpected(WorkspaceInitError{lock.error().display()});
    return {};
  });
}

std::expected<void, RegisterError> register_and_push_ruva(std::string_view path,
                                                          const roaring_index::WrittenImage* image) {
  return base_utils::log::emit_after([&]() -> std::expected<void, RegisterError> {
    auto lock = get_or_init([] { return ensure_workspace(); });
    // The init error is flattened to its display text.
    if (!lock) return std::unexpected(WorkspaceInitError{lock.error().display()});
    // Pushes only read the store's settings, so runs stage their files side
    // by side; what changes the workspace still waits for them all.
    auto guard = (*lock)->read();
    // A failed read becomes a Concurrency error that carries the lock's text and the operation
    // name.
    if (!guard)
      return std::unexpected(WorkspaceError::concurrency(
          fmt::format("Failed to lock workspace: {}", guard.error().text()), "register_and_push_ruva"));
    // A null image pushes by path alone; otherwise the already-written image is passed along.
    auto pushed = image ? (*guard)->store->push_written(path, *image) : (*guard)->store->push(path);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    DLOG_DEBUG(kTarget, "Registered and pushed RUVA file: {}", path);
    return {};
  });
}

void reset_global_workspace_for_test() {
  Cell& c = cell();
  std::lock_guard hold(c.init);
  // Holding the init mutex keeps an initializer from running while the lock is swapped out and
  // deleted.
  delete c.value.exchange(nullptr, std::memory_order_acq_rel);
}

void poison_global_workspace_for_test() {
  // Does nothing when no workspace has been made.
  if (auto* lock = cell().value.load(std::memory_order_acquire)) lock->poison_for_test();
}

std::optional<WorkspaceConfig> global_workspace_config_for_test() {
  auto* lock = cell().value.load(std::memory_order_acquire);
  if (!lock) return std::nullopt;
  auto guard = lock->read();
  if (!guard) return std::nullopt;
  // Returns a copy of the config; it gives nullopt when there is no workspace or the read fails.
  return (*guard)->config;
}

}  // namespace dodidod::ruva_workspace
