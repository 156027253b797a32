// The one scope guard: Defer runs a function when the scope it was declared in ends, on every way
// out, an exception included. Several of them in one scope run in reverse order of declaration.
#pragma once

#include <utility>

namespace tw {

template <class Fn>
class [[nodiscard]] Defer {
 public:
  explicit Defer(Fn fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  Fn fn_;
};

}  // namespace tw
