// The prune step of a vault load: every node of the load's label and of "Tag", and every edge
// of its link type, "EMBEDS", "TAGGED" and "SUBTAG_OF", that the vault would not write is
// tombstoned, before the load writes anything. The committed state is read through one
// snapshot taken before the first tombstone. A prune of a vault with no notes is refused
// (VaultLoadError): it would wipe every node and edge of those kinds, whoever wrote them.
#pragma once

#include "zelkra/markdown/load/vault_graph.h"

namespace zelkra::markdown {

void reconcile_vault(const VaultGraph& graph, VaultBatches& batches,
                     const VaultLoadOptions& options);

}  // namespace zelkra::markdown
