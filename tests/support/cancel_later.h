// A context that another thread cancels after a delay: how a test plays a page that closes while
// an operation runs.
#pragma once

#include <chrono>
#include <thread>

#include "base/context.h"

namespace twtest {

inline tw::Context::Ptr cancelledAfter(std::chrono::milliseconds delay) {
  auto ctx = tw::Context::withCancel(tw::Context::background());
  std::thread([ctx, delay] {
    std::this_thread::sleep_for(delay);
    ctx->cancel();
  }).detach();
  return ctx;
}

}  // namespace twtest
