/*
 * Hands out shared ownership of one replaceable root context.
 */
#include "base/app_context.h"

#include <mutex>

namespace tw {
namespace {

std::mutex mu;
// Callers hold mu, since the returned reference is itself unguarded.
Context::Ptr& root() {
  static Context::Ptr ctx = Context::background();
  return ctx;
}

}  // namespace

Context::Ptr appContext() {
  std::lock_guard lock(mu);
  return root();
}

void setAppContext(Context::Ptr ctx) {
  std::lock_guard lock(mu);
  root() = std::move(ctx);
}

}  // namespace tw
