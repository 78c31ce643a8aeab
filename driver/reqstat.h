// The status channel: one standing status request per box.
#pragma once

namespace quarlo {

struct StatusState {
  bool useStatCallBack[2] = {false, false};
  bool StatusStarted = false;
  int BiasDetected = 0;  // -1 not yet known
};
extern StatusState g_status;
void statusResetForTests();

// Re-arms the status requests of the addressed group before a command ("getstati" asks for
// immediate status). The standing requests themselves are not built yet: this does nothing.
void ReqAllStatus(int command);

}  // namespace quarlo
