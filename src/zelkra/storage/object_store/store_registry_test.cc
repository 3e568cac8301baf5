/*
 * Exercises store numbering, local-store registration and the ETag pin switch. The numbers and the
 * registry live for the whole process, so the exact values 1 and 2 are checked in a child process,
 * while the other numbering test compares only relative values.
 */
#include "zelkra/storage/object_store/store_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <new>

#include "zelkra/storage/object_store/in_memory_object_store.h"

namespace zelkra::storage {
namespace {

std::shared_ptr<ObjectStore> memory_store() { return std::make_shared<InMemoryObjectStore>(); }

TEST(StoreRegistry, FreshProcessNumbersFromOneAndKnowsNoLocalStore) {
  // Process-wide state: checked in a re-executed child that starts with none.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The order inside counts: contains(first) runs before anything is registered, so it returns
  // early and uses up no number, and first still gets 1. After second is registered, the same
  // question goes through the lookup. Exit code 0 reports that all three checks held.
  EXPECT_EXIT(
      {
        const auto first = memory_store();
        const auto second = memory_store();
        const bool unknown = !local_store_registry::contains(first);
        const bool numbered = store_instance_id(first) == 1 && store_instance_id(second) == 2 &&
                              store_instance_id(first) == 1;
        local_store_registry::register_store(second);
        const bool registered =
            local_store_registry::contains(second) && !local_store_registry::contains(first);
        std::exit(unknown && numbered && registered ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(StoreRegistry, NumbersAreStableAndNeverReused) {
  const auto a = memory_store();
  const auto b = memory_store();
  const uint64_t id_a = store_instance_id(a);
  const uint64_t id_b = store_instance_id(b);
  // Holds as long as nothing else asks for a number between the two calls.
  EXPECT_EQ(id_b, id_a + 1);
  EXPECT_EQ(store_instance_id(a), id_a);
  const std::shared_ptr<ObjectStore> copy = a;
  EXPECT_EQ(store_instance_id(copy), id_a);

  // A store built at the very address of a dropped, registered one is a different store.
  alignas(InMemoryObjectStore) static unsigned char arena[sizeof(InMemoryObjectStore)];
  // Placement new fixes the address, and the deleter runs only the destructor because the arena is
  // not heap memory. With make_shared the map's weak reference would keep the memory block
  // allocated, and the address could not recur.
  const auto in_arena = [] {
    return std::shared_ptr<ObjectStore>(new (arena) InMemoryObjectStore(),
                                        [](ObjectStore* s) { s->~ObjectStore(); });
  };
  auto dropped = in_arena();
  const uint64_t id_dropped = store_instance_id(dropped);
  local_store_registry::register_store(dropped);
  EXPECT_TRUE(local_store_registry::contains(dropped));
  dropped.reset();
  const auto reborn = in_arena();
  EXPECT_NE(store_instance_id(reborn), id_dropped);
  EXPECT_FALSE(local_store_registry::contains(reborn));
}

TEST(StoreRegistry, LocalEtagPinSwitch) {
  const char* saved = std::getenv("ZELKRA_LOCAL_ETAG_PIN");
  // Copied, since the setenv calls below may invalidate the pointer from getenv.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"1", true},     {" TRUE ", true}, {"true", true}, {"tRuE", true},
                        {"\t1\n", true}, {"yes", false},   {"on", false},  {"2", false},
                        {"", false},     {"1 1", false},   {"\xFF", false}};
  for (const Case& c : cases) {
    ::setenv("ZELKRA_LOCAL_ETAG_PIN", c.value, 1);
    EXPECT_EQ(local_etag_pin_enabled(), c.on) << "'" << c.value << "'";
  }
  ::unsetenv("ZELKRA_LOCAL_ETAG_PIN");
  EXPECT_FALSE(local_etag_pin_enabled());
  if (old) ::setenv("ZELKRA_LOCAL_ETAG_PIN", old->c_str(), 1);
}

}  // namespace
}  // namespace zelkra::storage
