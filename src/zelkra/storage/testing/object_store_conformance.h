// The behaviour every ObjectStore back end must share, as a value-parameterised GoogleTest
// suite. The cases live in object_store_conformance_suite.cc, compiled into the test binary
// of every area that runs it (TEST_SOURCES in its CMakeLists); a back end joins by
// instantiating the suite with a factory of fresh stores:
//
//   INSTANTIATE_TEST_SUITE_P(Local, ObjectStoreConformance,
//                            testing::Values(ObjectStoreFactory{"local", [] { ... }}),
//                            ObjectStoreFactory::Name);
//
// A factory returns a store and a base prefix below which the case owns every key (a cloud
// factory picks a fresh prefix inside a shared bucket), plus whatever must live as long as
// the store (a temporary directory, a server handle).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

struct ConformanceStore {
  std::shared_ptr<ObjectStore> store;
  ObjectPath base;                  // every key of the case lies below it
  std::shared_ptr<void> keepalive;  // released after the store
};

struct ObjectStoreFactory {
  std::string name;
  std::function<ConformanceStore()> make;
  // Listings hide keys beginning with ".zelkra" (the local-file store's own directory).
  bool hides_zelkra_keys = false;
  // Every write gets a new ETag, also a rewrite of identical bytes (not so on S3).
  bool new_etag_per_write = true;

  static std::string Name(const testing::TestParamInfo<ObjectStoreFactory>& info) {
    return info.param.name;
  }
  friend void PrintTo(const ObjectStoreFactory& factory, std::ostream* os) { *os << factory.name; }
};

class ObjectStoreConformance : public testing::TestWithParam<ObjectStoreFactory> {
 protected:
  void SetUp() override { fixture_ = GetParam().make(); }
  void TearDown() override {
    fixture_.store.reset();
    fixture_.keepalive.reset();
  }

  ObjectStore& store() { return *fixture_.store; }
  // The key `text` (split at '/') below the case's base prefix.
  ObjectPath key(std::string_view text) const {
    return ObjectPath::from_text(fixture_.base.text() + "/" + std::string(text));
  }
  const ObjectPath& base() const { return fixture_.base; }

 private:
  ConformanceStore fixture_;
};

}  // namespace zelkra::storage
