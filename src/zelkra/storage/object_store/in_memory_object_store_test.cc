/*
 * Runs the shared ObjectStoreConformance suite against the in-memory store; every factory call
 * builds a new store, so no objects carry over from an earlier one.
 */
#include "zelkra/storage/object_store/in_memory_object_store.h"

#include "zelkra/storage/testing/object_store_conformance.h"

namespace zelkra::storage {
namespace {

INSTANTIATE_TEST_SUITE_P(
    InMemory, ObjectStoreConformance,
    testing::Values(ObjectStoreFactory{
        "InMemory", [] { return ConformanceStore{std::make_shared<InMemoryObjectStore>()}; },
        false}),
    ObjectStoreFactory::Name);

}  // namespace
}  // namespace zelkra::storage
