#pragma once

#include <zstd.h>

namespace zelkra::core {

// The calling thread's zstd decompression context, reset for a new frame; null when it cannot be
// allocated. Making a context costs far more than decoding a small block, so decoders of many
// small frames share one per thread. The context is only valid until the thread's next call.
ZSTD_DCtx* thread_zstd_dctx();

}  // namespace zelkra::core
