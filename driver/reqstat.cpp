// The status channel.
#include "reqstat.h"

namespace quarlo {

StatusState g_status;

void statusResetForTests() {
  g_status = StatusState{};
}

void ReqAllStatus(int) {}

}  // namespace quarlo
