/*
 * Gives all callers one flag, built thread-safely on first call.
 */
#include "base/busy.h"

namespace tw {

BusyFlag& busy() {
  static BusyFlag flag;
  return flag;
}

}  // namespace tw
