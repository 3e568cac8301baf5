/*
 * Exercises the index through its public calls, with rows taken from literals or from a fake
 * scanner that counts its scans. Cases start from a complete state, made by installing rows, or an
 * incomplete one inserted directly, then stage claims and read them back through probes and
 * lookups. A complete state answers free for an absent key, an incomplete one only for a key it
 * saw given up. Later cases check what commit, rollback, flush, schema change and an exception
 * under the lock do to those answers.
 */
#include "zelkra/storage/memtable/unique_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/memtable_index_test_util.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::Value;
using index_test::node;
using Probe = UniqueProbe;

// Stands in for a snapshot with staged writes until the snapshot reads exist.
class FakeLabelScanner : public LabelScanner {
 public:
  // Counts the call before it can fail, so a failed scan counts too. The subscript yields an empty
  // list for a label never added, and the caller gets a copy of the rows.
  std::vector<NodeRecord> scan_label(const std::string& label) override {
    ++scans;
    if (fail) throw core::StorageError::timeout();
    return rows[label];
  }
  void add(const std::string& label, NodeId id, core::PropertyMap properties) {
    rows[label].push_back({id, {label}, std::move(properties), 1, 0});
  }
  std::map<std::string, std::vector<NodeRecord>> rows;
  int scans = 0;
  bool fail = false;
};

const std::vector<std::string> kEmail = {"email"};
const std::vector<std::string> kCode = {"code"};
const std::vector<std::string> kP = {"P"};
const std::vector<std::string> kQ = {"Q"};

// Dereferences the result unchecked, so `v` must form a key: a Null or a NaN would give an empty
// optional here.
UniqueKey key(const Value& v) { return *UniqueKey::from_properties(kEmail, {{"email", v}}); }
UniqueKey text(const char* s) { return key(Value::str(s)); }
core::PropertyMap email(Value v) { return {{"email", std::move(v)}}; }
core::PropertyMap code(Value v) { return {{"code", std::move(v)}}; }

// Claimant sets have no fixed order, so several holders are compared sorted. EXPECT_TRUE does not
// stop the test, hence the early return before an empty optional is dereferenced.
std::vector<NodeId> sorted(std::optional<std::vector<NodeId>> ids) {
  EXPECT_TRUE(ids.has_value());
  if (!ids) return {};
  std::sort(ids->begin(), ids->end());
  return *ids;
}

// An incomplete state, as the batched MERGE creates one.
void add_incomplete(UniqueIndex& index, const std::string& label, std::vector<std::string> names) {
  // Going through with_state leaves no pending record, so a later rollback does not drop the
  // state. emplace keeps an existing state for the same label and names as it is.
  index.with_state([&](UniqueIndexState& state) {
    state.constraints.emplace(ConstraintKey{label, std::move(names)}, UniqueConstraintState{});
  });
}

TEST(UniqueIndex, ClaimsReleasesAndClaimantSets) {
  UniqueIndex index;
  // No rows still make a complete state, so from here a key without a holder is free rather than
  // unknown.
  index.install_warmed("P", kEmail, {}, false);

  index.apply_node_upsert(node(1), kP, email(Value::str("a")));
  index.apply_node_upsert(node(2), kP, email(Value::str("a")));  // recorded, not refused
  EXPECT_EQ(sorted(index.lookup("P", kEmail, text("a"))), (std::vector<NodeId>{node(1), node(2)}));
  const Probe third = index.holder_of("P", kEmail, text("a"), node(3));
  EXPECT_EQ(third.kind, Probe::Kind::Held);
  EXPECT_TRUE(third.holder == node(1) || third.holder == node(2));
  // Excluding one of the two claimants must still report the other; remembering a single holder
  // per key would lose it.
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), node(1)), Probe::held(node(2)));
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), node(2)), Probe::held(node(1)));

  index.release_node(node(1));  // the set shrinks back to one holder
  EXPECT_EQ(index.lookup("P", kEmail, text("a")), std::vector<NodeId>{node(2)});
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), node(2)), Probe::free());
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), std::nullopt), Probe::held(node(2)));

  index.apply_node_upsert(node(2), kP, email(Value::str("b")));  // moves: gives up "a"
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), std::nullopt), Probe::free());
  EXPECT_EQ(index.lookup("P", kEmail, text("a")), std::vector<NodeId>{});
  EXPECT_EQ(index.holder_of("P", kEmail, text("b"), std::nullopt), Probe::held(node(2)));

  index.apply_node_upsert(node(2), kP, email(Value::null()));  // Null claims nothing
  index.apply_node_upsert(node(3), kP, email(Value::null()));
  // The Null write forms no key, yet it still made node 2 give up "b".
  EXPECT_EQ(index.holder_of("P", kEmail, text("b"), std::nullopt), Probe::free());

  index.apply_node_upsert(node(4), kQ, email(Value::str("c")));  // another label
  index.apply_node_upsert(node(5), {}, email(Value::str("c")));  // no label
  EXPECT_EQ(index.holder_of("P", kEmail, text("c"), std::nullopt), Probe::free());

  // A constraint with the empty label applies to every node.
  index.install_warmed("", kEmail, {}, false);
  index.apply_node_upsert(node(5), {}, email(Value::str("c")));
  EXPECT_EQ(index.holder_of("", kEmail, text("c"), std::nullopt), Probe::held(node(5)));
}

TEST(UniqueIndex, IncompleteStatesKnowClaimsAndReleasesOnly) {
  UniqueIndex index;
  // No state and an empty incomplete state answer alike: neither can rule out a holder in a table,
  // so the probe is unknown and the lookup gives nullopt rather than an empty list.
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), std::nullopt), Probe::unknown());
  add_incomplete(index, "P", kEmail);
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), std::nullopt), Probe::unknown());
  EXPECT_EQ(index.lookup("P", kEmail, text("a")), std::nullopt);

  index.apply_node_upsert(node(1), kP, email(Value::str("a")));
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), std::nullopt), Probe::held(node(1)));
  index.apply_node_upsert(node(1), kP, email(Value::str("b")));
  // A table may still hold node 1's old version with "a"; the index knows it is free now.
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), std::nullopt), Probe::free());
  EXPECT_EQ(index.lookup("P", kEmail, text("a")), std::vector<NodeId>{});
  index.apply_node_upsert(node(2), kP, email(Value::str("a")));
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), std::nullopt), Probe::held(node(2)));
}

TEST(UniqueIndex, CheckWarmsAConstraintOnceAndNeverCountsTheWrittenNode) {
  FakeLabelScanner scanner;
  scanner.add("P", node(1), email(Value::str("a")));
  scanner.add("P", node(2), email(Value::null()));
  scanner.add("P", node(3), {{"name", Value::str("n")}});
  scanner.add("P", node(4), email(Value::f64(-0.0)));
  UniqueIndex index;
  const Value a = Value::str("a"), b = Value::str("b"), null = Value::null();
  using Pairs = std::vector<std::pair<std::string, const Value*>>;
  auto check = [&](const Pairs& pairs, NodeId writing) {
    return index.check_with_warmup(scanner, false, "P", pairs, writing);
  };

  // The first check finds no state and scans. Nodes 2 and 3 give no key, as one holds a Null and
  // the other lacks the property, so only "a" and the zero gain holders.
  EXPECT_EQ(check({{"email", &a}}, node(9)), Probe::held(node(1)));
  EXPECT_EQ(scanner.scans, 1);
  EXPECT_EQ(check({{"email", &b}}, node(9)), Probe::free());
  // Writing node 1 again with its own value is free.
  EXPECT_EQ(check({{"email", &a}}, node(1)), Probe::free());
  const Value zero = Value::f64(0.0), one = Value::i64(0);
  EXPECT_EQ(check({{"email", &zero}}, node(9)), Probe::held(node(4)));  // 0.0 is -0.0
  EXPECT_EQ(check({{"email", &one}}, node(9)), Probe::free());          // 0 is not 0.0
  EXPECT_EQ(scanner.scans, 1);

  // Null (and no pairs at all) forms no key: unknown, nothing scanned, the write proceeds.
  EXPECT_EQ(check({{"email", &null}}, node(9)), Probe::unknown());
  EXPECT_EQ(check({}, node(9)), Probe::unknown());
  EXPECT_EQ(scanner.scans, 1);

  // A composite constraint is the same whatever the order of the pairs.
  scanner.rows["P"].push_back({node(5), {"P"}, {{"x", a}, {"y", b}}, 1, 0});
  // The row was added after the first warm-up, but (x, y) is a constraint of its own without a
  // state, so this check scans again and sees it. The next two reuse that state, leaving the count
  // at 2.
  EXPECT_EQ(check({{"y", &b}, {"x", &a}}, node(9)), Probe::held(node(5)));
  EXPECT_EQ(check({{"x", &a}, {"y", &b}}, node(9)), Probe::held(node(5)));
  EXPECT_EQ(check({{"x", &a}, {"y", &b}}, node(5)), Probe::free());
  EXPECT_EQ(scanner.scans, 2);
  const std::vector<std::string> xy = {"x", "y"};
  EXPECT_EQ(index.lookup("P", xy, *unique_tuple_key(std::vector<const Value*>{&a, &b})),
            std::vector<NodeId>{node(5)});
}

TEST(UniqueIndex, AScanErrorLeavesTheIndexAsItWas) {
  FakeLabelScanner scanner;
  scanner.add("P", node(1), email(Value::str("a")));
  scanner.fail = true;
  UniqueIndex index;
  const Value a = Value::str("a");
  const std::vector<std::pair<std::string, const Value*>> pairs = {{"email", &a}};
  // The scan throws before any state is installed and outside the lock, so the index stays usable,
  // unlike after a throw under the lock.
  EXPECT_THROW_MESSAGE(index.check_with_warmup(scanner, false, "P", pairs, node(9)),
                       core::StorageError, "read query exceeded its deadline");
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), std::nullopt), Probe::unknown());
  scanner.fail = false;
  EXPECT_EQ(index.check_with_warmup(scanner, false, "P", pairs, node(9)), Probe::held(node(1)));
}

// After a discarded batch every touched node has its prior key, every touched key its prior
// `released` membership, and a state warmed during the batch is gone.
TEST(UniqueIndex, RollbackRestoresClaimsAndReleases) {
  UniqueIndex index;
  const NodeRecord p1{node(1), {"P"}, email(Value::str("a")), 1, 0};
  const NodeRecord p2{node(2), {"P"}, email(Value::str("b")), 1, 0};
  index.install_warmed("P", kEmail, std::vector<NodeRecord>{p1, p2}, false);
  add_incomplete(index, "Q", kCode);
  const UniqueKey x = *UniqueKey::from_properties(kCode, code(Value::str("x")));
  const UniqueKey y = *UniqueKey::from_properties(kCode, code(Value::str("y")));
  index.apply_node_upsert(node(5), kQ, code(Value::str("y")));
  index.apply_node_upsert(node(5), kQ, code(Value::str("x")));  // "y" is now released
  // Makes the claims so far the baseline a rollback returns to: node 1 has "a", node 2 "b", node 5
  // "x", and "y" is released.
  index.commit_pending();

  // The batch.
  index.apply_node_upsert(node(1), kP, email(Value::str("c")));
  index.release_node(node(2));
  index.apply_node_upsert(node(3), kP, email(Value::str("a")));
  index.apply_node_upsert(node(5), kQ, code(Value::str("y")));
  index.apply_node_upsert(node(6), kQ, code(Value::str("x")));
  index.apply_node_upsert(node(7), kQ, code(Value::str("z")));   // a key never seen before
  // Node 1 went from "a" to "c" and now to "b"; the record keeps the key of the first touch, so
  // the rollback must give back "a", not "c".
  index.apply_node_upsert(node(1), kP, email(Value::str("b")));  // a second touch of node 1
  // Passing true marks this state as built while writes were staged, so the rollback drops it
  // whole instead of undoing single claims.
  index.install_warmed("R", kEmail, std::vector<NodeRecord>{p1}, true);
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), std::nullopt), Probe::held(node(3)));
  EXPECT_EQ(index.holder_of("Q", kCode, y, std::nullopt), Probe::held(node(5)));

  index.rollback_pending();
  EXPECT_EQ(index.lookup("P", kEmail, text("a")), std::vector<NodeId>{node(1)});
  EXPECT_EQ(index.lookup("P", kEmail, text("b")), std::vector<NodeId>{node(2)});
  EXPECT_EQ(index.lookup("P", kEmail, text("c")), std::vector<NodeId>{});
  EXPECT_EQ(index.lookup("Q", kCode, x), std::vector<NodeId>{node(5)});
  EXPECT_EQ(index.lookup("Q", kCode, y), std::vector<NodeId>{});  // released again
  // Unknown again, not free: a table may hold it.
  const UniqueKey z = *UniqueKey::from_properties(kCode, code(Value::str("z")));
  // Merely releasing node 7's key would leave "z" in `released` and answer free; the recorded
  // earlier membership, false, is what takes it out again.
  EXPECT_EQ(index.holder_of("Q", kCode, z, std::nullopt), Probe::unknown());
  EXPECT_EQ(index.holder_of("R", kEmail, text("a"), std::nullopt), Probe::unknown());

  index.rollback_pending();  // nothing recorded any more
  EXPECT_EQ(index.lookup("P", kEmail, text("a")), std::vector<NodeId>{node(1)});
}

TEST(UniqueIndex, ACommitKeepsTheClaimsAndForgetsTheRecord) {
  UniqueIndex index;
  index.install_warmed("P", kEmail, {}, false);
  index.apply_node_upsert(node(1), kP, email(Value::str("a")));
  index.commit_pending();
  // With the record forgotten by the commit, this must not take "a" from node 1.
  index.rollback_pending();
  EXPECT_EQ(index.lookup("P", kEmail, text("a")), std::vector<NodeId>{node(1)});

  // A warm-up without staged node writes drops the constraint's record: it saw them committed.
  index.apply_node_upsert(node(2), kP, email(Value::str("b")));
  index.install_warmed(
      "P", kEmail, std::vector<NodeRecord>{{node(2), {"P"}, email(Value::str("b")), 1, 0}}, false);
  // A record that survived the warm-up would say node 2 had no key before, and this call would
  // remove "b".
  index.rollback_pending();
  EXPECT_EQ(index.lookup("P", kEmail, text("b")), std::vector<NodeId>{node(2)});
}

TEST(UniqueIndex, FlushKeepsCompleteStatesAndSchemaChangeDropsAll) {
  UniqueIndex index;
  index.install_warmed("P", kEmail, {}, false);
  add_incomplete(index, "Q", kEmail);
  index.apply_node_upsert(node(1), kQ, email(Value::str("a")));
  index.retain_complete();
  // P was complete and still answers free for an absent key; Q lost its state, and with it node
  // 1's claim on "a", so it is unknown.
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), std::nullopt), Probe::free());
  EXPECT_EQ(index.holder_of("Q", kEmail, text("a"), std::nullopt), Probe::unknown());

  index.clear();
  EXPECT_EQ(index.holder_of("P", kEmail, text("a"), std::nullopt), Probe::unknown());
  // Probes cannot show leftover pending records, so the maps are inspected directly.
  index.with_state([](UniqueIndexState& state) {
    EXPECT_TRUE(state.constraints.empty());
    EXPECT_TRUE(state.pending_claims.empty());
  });
}

TEST(UniqueIndex, AFailureUnderTheLockMakesTheIndexUnusable) {
  UniqueIndex index;
  EXPECT_THROW(index.with_state([](UniqueIndexState&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_THROW_MESSAGE(index.holder_of("P", kEmail, text("a"), std::nullopt), core::StorageError,
                       "invariant violation: unique index lock");
  // Rollback takes the same lock, so it is refused as well and cannot clear the condition.
  EXPECT_THROW_MESSAGE(index.rollback_pending(), core::StorageError,
                       "invariant violation: unique index lock");
}

}  // namespace
}  // namespace zelkra::storage
