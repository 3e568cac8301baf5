// The unique-constraint check that a node write passes before it is staged.
//
// Checks, in order, and answers the first violation as its message:
//   1. for each of the node's labels that the schema defines, each property definition marked
//      unique whose property the node has:
//        {label}.{property} = {debug value} already exists (unique constraint)
//   2. for each constraint on two or more properties whose label the node carries and all of
//      whose properties it has:
//        ({p} = {debug value}, ...) already exists (composite unique constraint on {label})
// The node being written never counts as a holder, so writing a node again with the values it
// already holds passes. A value that forms no key (Null, a vector, a NaN) is never a
// violation. Nothing is staged; a constraint whose state the unique index lacks is built from
// a scan of the label that includes the staged writes. A storage failure of that scan is
// answered as "storage: " followed by its text.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "zelkra/core/node_id.h"
#include "zelkra/core/value.h"

namespace zelkra::storage {

class WriterSession;

// Call with the writer mutex held. None when the write passes.
std::optional<std::string> enforce_unique_constraints(WriterSession& session,
                                                      std::span<const std::string> labels,
                                                      const core::PropertyMap& properties,
                                                      const core::NodeId& writing);

}  // namespace zelkra::storage
