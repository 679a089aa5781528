// A one-way cancel signal shared by an operation and whoever may give it up (a dial whose sibling
// attempt won, a dial aborted by its owner). Safe from any thread. Callbacks run once, on the
// thread that cancels (or at once on the registering thread when already cancelled): they must
// be short and post real work to where it belongs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace libp2p {

class CancelToken {
 public:
  // Unregisters its callback when destroyed (or released by reset()).
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<CancelToken> t, uint64_t id) : token_(std::move(t)), id_(id) {}
    Registration(Registration&& o) noexcept : token_(std::move(o.token_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        reset();
        token_ = std::move(o.token_);
        id_ = o.id_;
        o.id_ = 0;
      }
      return *this;
    }
    ~Registration() { reset(); }
    void reset() {
      if (auto t = token_.lock(); t && id_) t->forget(id_);
      id_ = 0;
    }

   private:
    std::weak_ptr<CancelToken> token_;
    uint64_t id_ = 0;
  };

  static std::shared_ptr<CancelToken> make() { return std::make_shared<CancelToken>(); }

  void cancel() {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lk(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      fns.swap(fns_);
    }
    for (auto& [id, fn] : fns) fn();
  }
  bool cancelled() const {
    std::lock_guard lk(mu_);
    return cancelled_;
  }
  // `self` is this token's own shared_ptr (the registration keeps only a weak reference).
  static Registration on_cancel(const std::shared_ptr<CancelToken>& self, std::function<void()> fn) {
    if (!self) return {};
    {
      std::lock_guard lk(self->mu_);
      if (!self->cancelled_) {
        uint64_t id = ++self->next_;
        self->fns_.emplace(id, std::move(fn));
        return Registration(self, id);
      }
    }
    fn();
    return {};
  }

 private:
  void forget(uint64_t id) {
    std::lock_guard lk(mu_);
    fns_.erase(id);
  }
  mutable std::mutex mu_;
  bool cancelled_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> fns_;
};

}  // namespace libp2p
