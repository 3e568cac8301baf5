// FaultyObjectStore: a test wrapper around a real store that counts requests and injects
// faults, for crash, race and lagging-listing tests. For tests only.
//
//   FaultyObjectStore store(inner);
//   store.fail(Match::op(Op::Put).key_ends_with(".json"), /*nth=*/2);   // 2nd matching put fails
//   store.fail(Match::op(Op::Put), 1, Effect::AfterApply);              // applied, then error
//   store.stop_at(5);                        // the 5th request and every later one fail
//   store.hide_in_listing([](const ObjectPath& p) { ... });   // a listing that lags
//   store.on_request([](Op op, const ObjectPath& key) { ... });  // interleave a rival
//   store.hold(Match::op(Op::Put).key_contains("manifest/v"), 1, Effect::AfterApply, stop);
//                                            // stop(key) runs once the 1st such put applied
//
// Requests are numbered from 1 in the order they reach the wrapper; every call counts
// (put, get, head, list, list_with_delimiter, remove, begin_multipart). A failed request
// counts too. Injected errors are ObjectStoreError Generic ("faulty store error: injected
// fault at request N") unless a rule names another.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

// Key parts that select the requests of a commit's manifest writes (Match::key_contains).
inline constexpr const char* kManifestPointerKeys = "manifest/pointer/p";
inline constexpr const char* kManifestBodyKeys = "manifest/v";

class FaultyObjectStore : public ObjectStore {
 public:
  enum class Op { Put, Get, Head, List, Remove, Multipart };

  // Which requests a rule applies to.
  struct Match {
    std::optional<Op> only_op;
    std::function<bool(const ObjectPath&)> key;

    static Match any() { return {}; }
    static Match op(Op o) { return Match{o, {}}; }
    Match key_is(ObjectPath path) && {
      key = [path = std::move(path)](const ObjectPath& k) { return k == path; };
      return std::move(*this);
    }
    Match key_contains(std::string part) && {
      key = [part = std::move(part)](const ObjectPath& k) {
        return k.text().find(part) != std::string::npos;
      };
      return std::move(*this);
    }
    bool operator()(Op o, const ObjectPath& k) const {
      return (!only_op || *only_op == o) && (!key || key(k));
    }
  };

  // BeforeApply: the request never reaches the store. AfterApply: the store applies it and
  // the caller still sees the error (a reply lost on the way back).
  enum class Effect { BeforeApply, AfterApply };

  using ErrorMaker = std::function<ObjectStoreError(const ObjectPath&, uint64_t request)>;

  explicit FaultyObjectStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  // The nth request (1-based) that matches fails; with `every_after`, it and all later
  // matching requests fail.
  void fail(Match match, uint64_t nth, Effect effect = Effect::BeforeApply, ErrorMaker error = {},
            bool every_after = false) {
    std::lock_guard lock(mu_);
    rules_.push_back(Rule{std::move(match), nth, effect, std::move(error), every_after, 0});
  }
  // The nth request of any kind and every one after it fail: the process lost the store.
  void stop_at(uint64_t nth) { fail(Match::any(), nth, Effect::BeforeApply, {}, true); }
  void clear_faults() {
    std::lock_guard lock(mu_);
    rules_.clear();
    holds_.clear();
  }
  // The nth request (1-based, counted from this call) that matches calls `stop(key)` before it
  // reaches the store (BeforeApply) or once the store applied it (AfterApply), on the thread
  // that made it; the request then goes on as usual. `stop` may block: the test holds the
  // request there to race it, or to kill the process at that point.
  void hold(Match match, uint64_t nth, Effect effect, std::function<void(const ObjectPath&)> stop) {
    std::lock_guard lock(mu_);
    holds_.push_back(Hold{std::move(match), nth, effect, std::move(stop), 0});
  }

  // Listed objects for which `hide` returns true are left out of list results (the objects
  // themselves stay readable), as a store whose listing lags behind its writes.
  void hide_in_listing(std::function<bool(const ObjectPath&)> hide) {
    std::lock_guard lock(mu_);
    hide_ = std::move(hide);
  }
  // Called before each request is forwarded (outside the wrapper's lock; it may use the
  // inner store).
  void on_request(std::function<void(Op, const ObjectPath&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  uint64_t requests() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  uint64_t requests(Op op) const {
    std::lock_guard lock(mu_);
    auto it = per_op_.find(op);
    return it == per_op_.end() ? 0 : it->second;
  }
  // Every request in arrival order.
  std::vector<std::pair<Op, std::string>> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  void reset_counts() {
    std::lock_guard lock(mu_);
    total_ = 0;
    per_op_.clear();
    log_.clear();
  }
  ObjectStore& inner() { return *inner_; }

  std::string display() const override { return inner_->display(); }
  std::string debug() const override { return "Faulty(" + inner_->debug() + ")"; }

  PutResult put(const ObjectPath& key, std::string_view payload,
                const PutOptions& options = {}) override {
    return run(Op::Put, key, [&] { return inner_->put(key, payload, options); });
  }
  // Not a request of the sweep: prepared bodies stay invisible until a put, which is one,
  // names them.
  std::vector<std::shared_ptr<PreparedBody>> prepare_bodies(
      std::span<const std::string_view> payloads) override {
    return inner_->prepare_bodies(payloads);
  }
  std::unique_ptr<MultipartUpload> begin_multipart(const ObjectPath& key) override {
    return run(Op::Multipart, key, [&] { return inner_->begin_multipart(key); });
  }
  GetResult get(const ObjectPath& key, const GetOptions& options = {}) override {
    return run(Op::Get, key, [&] { return inner_->get(key, options); });
  }
  ObjectMeta head(const ObjectPath& key) override {
    return run(Op::Head, key, [&] { return inner_->head(key); });
  }
  std::vector<ObjectMeta> list(const ObjectPath& prefix = {}) override {
    return run(Op::List, prefix, [&] {
      std::vector<ObjectMeta> all = inner_->list(prefix);
      std::erase_if(all, [&](const ObjectMeta& m) { return hidden(m.location); });
      return all;
    });
  }
  ListResult list_with_delimiter(const ObjectPath& prefix = {}) override {
    return run(Op::List, prefix, [&] {
      ListResult r = inner_->list_with_delimiter(prefix);
      std::erase_if(r.objects, [&](const ObjectMeta& m) { return hidden(m.location); });
      return r;
    });
  }
  void remove(const ObjectPath& key) override {
    run(Op::Remove, key, [&] {
      inner_->remove(key);
      return 0;
    });
  }

 private:
  struct Rule {
    Match match;
    uint64_t nth;
    Effect effect;
    ErrorMaker error;
    bool every_after;
    uint64_t seen;
  };
  struct Fault {
    Effect effect;
    ErrorMaker error;
  };
  struct Hold {
    Match match;
    uint64_t nth;
    Effect effect;
    std::function<void(const ObjectPath&)> stop;
    uint64_t seen;
  };

  bool hidden(const ObjectPath& path) const {
    std::lock_guard lock(mu_);
    return hide_ && hide_(path);
  }

  template <class F>
  auto run(Op op, const ObjectPath& key, F&& forward) -> decltype(forward()) {
    std::optional<Fault> fault;
    uint64_t number;
    std::function<void(Op, const ObjectPath&)> hook;
    std::function<void(const ObjectPath&)> stop_before, stop_after;
    {
      std::lock_guard lock(mu_);
      number = ++total_;
      ++per_op_[op];
      log_.emplace_back(op, key.text());
      for (Rule& rule : rules_) {
        if (!rule.match(op, key)) continue;
        ++rule.seen;
        if (!fault && (rule.seen == rule.nth || (rule.every_after && rule.seen > rule.nth))) {
          fault = Fault{rule.effect, rule.error};
        }
      }
      for (Hold& h : holds_) {
        if (!h.match(op, key) || ++h.seen != h.nth) continue;
        (h.effect == Effect::BeforeApply ? stop_before : stop_after) = h.stop;
      }
      hook = hook_;
    }
    if (hook) hook(op, key);
    if (stop_before) stop_before(key);
    auto raise = [&] {
      if (fault->error) throw fault->error(key, number);
      throw ObjectStoreError::generic("faulty store",
                                      "injected fault at request " + std::to_string(number));
    };
    if (fault && fault->effect == Effect::BeforeApply) raise();
    if constexpr (std::is_void_v<decltype(forward())>) {
      forward();
      if (stop_after) stop_after(key);
      if (fault) raise();
    } else {
      auto result = forward();
      if (stop_after) stop_after(key);
      if (fault) raise();
      return result;
    }
  }

  std::shared_ptr<ObjectStore> inner_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Hold> holds_;
  std::function<bool(const ObjectPath&)> hide_;
  std::function<void(Op, const ObjectPath&)> hook_;
  uint64_t total_ = 0;
  std::map<Op, uint64_t> per_op_;
  std::vector<std::pair<Op, std::string>> log_;
};

}  // namespace zelkra::storage
