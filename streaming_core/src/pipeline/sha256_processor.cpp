/*
 * Hashes a stream of byte chunks with an OpenSSL SHA-256 context kept behind a poisonable
 * read-write lock, and gives out the digest once. The constructor starts the context.
 * process_chunk (with logs) and process_chunk_quiet (without) pass non-empty chunks to update,
 * which takes the write lock, refuses once finalized and adds the bytes. finalize takes the same
 * lock, hashes a copy of the context, marks the state finalized and returns the digest, so each
 * later non-empty update or finalize gets AlreadyFinalized. A lock failure comes back as a
 * LockError value, while an OpenSSL failure under the lock is thrown.
 */
#include "streaming_core/pipeline/sha256_processor.hpp"

#include <new>
#include <stdexcept>

#include <openssl/evp.h>

#include "base_utils/log.hpp"
#include "base_utils/rwlock.hpp"

DODIDOD_LOG_MODULE("streaming_core::sha256_processor")

namespace dodidod::streaming_core::pipeline {
namespace {

// Each record goes to one of two targets, the product-wide name or the module name.
constexpr std::string_view kTarget = "dodidod::sha256_processor";
constexpr std::string_view kModuleTarget = "streaming_core::sha256_processor";

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// OpenSSL gives null when it cannot allocate; this turns that into bad_alloc, so no caller ever
// holds a null context.
MdCtx new_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

}  // namespace

struct Sha256State {
  MdCtx hasher;
  bool finalized = false;
};

// Kept in a shared_ptr (state_), so whatever holds state_ reaches the same lock and hasher.
struct Sha256Processor::Shared {
  base_utils::PoisonableRwLock<Sha256State> lock;
};

// An absent include_chunk_size counts as false; it only adds one debug record in finalize.
Sha256Processor::Sha256Processor(std::optional<bool> include_chunk_size)
    : state_(std::make_shared<Shared>()), include_chunk_size_(include_chunk_size.value_or(false)) {
  auto guard = state_->lock.write();
  (*guard)->hasher = new_ctx();
  // The digest is built in: starting it fails only when its state cannot be
  // allocated, which is memory running out, not a fault of the code.
  if (EVP_DigestInit_ex((*guard)->hasher.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

// An empty chunk returns success before the lock is taken, so it succeeds even after finalize or
// on a poisoned lock.
std::expected<void, ProcessorError> Sha256Processor::process_chunk(std::span<const std::uint8_t> bytes) {
  DLOG_DEBUG(kTarget, "Processing SHA256 chunk of size: {}", bytes.size());
  DLOG_DEBUG(kModuleTarget, "SHA256 processor started processing chunk");
  if (bytes.empty()) {
    DLOG_WARN(kModuleTarget, "Empty chunk provided to SHA256 processor");
    return {};
  }
  auto updated = update(bytes);
  if (updated) DLOG_DEBUG(kTarget, "SHA256 chunk processed successfully");
  return updated;
}

// Emits the records process_chunk would for a chunk of this size, but hashes nothing; a size of
// zero stops after the warning.
void Sha256Processor::log_chunk(std::size_t size) const {
  DLOG_DEBUG(kTarget, "Processing SHA256 chunk of size: {}", size);
  DLOG_DEBUG(kModuleTarget, "SHA256 processor started processing chunk");
  if (size == 0) {
    DLOG_WARN(kModuleTarget, "Empty chunk provided to SHA256 processor");
    return;
  }
  DLOG_DEBUG(kTarget, "SHA256 chunk processed successfully");
}

// Like process_chunk without records: empty input succeeds without touching the lock.
std::expected<void, ProcessorError> Sha256Processor::process_chunk_quiet(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  return update(bytes);
}

std::expected<void, ProcessorError> Sha256Processor::update(std::span<const std::uint8_t> bytes) {
  // The records made under the lock are emitted once it is let go.
  return base_utils::log::emit_after([&]() -> std::expected<void, ProcessorError> {
    auto guard = state_->lock.write();
    if (!guard) {
      DLOG_ERROR(kModuleTarget, "Failed to acquire SHA256 processor lock: {}", guard.error().text());
      return std::unexpected(ProcessorError::lock_error(std::string(guard.error().text())));
    }
    Sha256State& state = **guard;
    // Checked under the write lock, so no chunk can slip in after finalize has set the flag.
    if (state.finalized) {
      DLOG_WARN(kModuleTarget, "Attempted to process chunk on finalized SHA256 processor");
      return std::unexpected(ProcessorError::already_finalized());
    }
    // A failure here unwinds through the guard and poisons the lock.
    if (EVP_DigestUpdate(state.hasher.get(), bytes.data(), bytes.size()) != 1)
      throw std::runtime_error("SHA-256 digest update failed");
    return {};
  });
}

std::expected<std::vector<std::uint8_t>, ProcessorError> Sha256Processor::finalize() {
  DLOG_DEBUG(kTarget, "Finalizing SHA256 processor");
  DLOG_DEBUG(kModuleTarget, "SHA256 processor finalization started");
  return base_utils::log::emit_after([&]() -> std::expected<std::vector<std::uint8_t>, ProcessorError> {
    auto guard = state_->lock.write();
    if (!guard) {
      DLOG_ERROR(kModuleTarget, "Failed to acquire SHA256 processor lock during finalization: {}",
                 guard.error().text());
      return std::unexpected(ProcessorError::lock_error(std::string(guard.error().text())));
    }
    Sha256State& state = **guard;
    if (state.finalized) {
      DLOG_WARN(kModuleTarget, "Attempted to finalize already finalized SHA256 processor");
      return std::unexpected(ProcessorError::already_finalized());
    }
    // The digest comes from a copy; the stored state is left as it was.
    MdCtx copy = new_ctx();
    // Sized for the largest digest OpenSSL supports, then cut down to len, which is 32 for
    // SHA-256.
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_MD_CTX_copy_ex(copy.get(), state.hasher.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest.data(), &len) != 1)
      throw std::runtime_error("SHA-256 digest finalisation failed");
    digest.resize(len);
    // Set only once the digest has been made; an exception above leaves the flag false.
    state.finalized = true;
    DLOG_DEBUG(kTarget, "SHA256 finalization completed, hash length: {}", digest.size());
    DLOG_INFO(kModuleTarget, "SHA256 processor finalized successfully");
    // The 32 here is fixed text, not the measured length.
    if (include_chunk_size_) DLOG_DEBUG(kTarget, "Final hash with chunk size: 32");
    return digest;
  });
}

// Poisons the lock so that update and finalize take their LockError paths.
void Sha256Processor::poison_for_test() { state_->lock.poison_for_test(); }

}  // namespace dodidod::streaming_core::pipeline
