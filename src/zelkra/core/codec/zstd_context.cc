/*
 * Keeps one zstd decompression context per thread, freed at thread exit, and resets its session
 * before handing it out.
 */
#include "zelkra/core/codec/zstd_context.h"

namespace zelkra::core {

ZSTD_DCtx* thread_zstd_dctx() {
  struct Held {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ~Held() { ZSTD_freeDCtx(context); }
  };
  thread_local Held held;
  // Retries after an earlier failed allocation.
  if (held.context == nullptr) held.context = ZSTD_createDCtx();
  if (held.context != nullptr) ZSTD_DCtx_reset(held.context, ZSTD_reset_session_only);
  return held.context;
}

}  // namespace zelkra::core
