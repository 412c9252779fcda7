// libmxsrv: release of the host context.
#include "platform/host/host_state.h"
#include "platform/host/mxhost.h"

extern "C" {

int16_t MarlixServerDeleteContext(void) {
  return mxhost::DeleteContext();
}

const MxOrdinal MxOrdinals[] = {
    {1, "MarlixServerDeleteContext", reinterpret_cast<void (*)(void)>(&MarlixServerDeleteContext)},
    {0, nullptr, nullptr},
};

}  // extern "C"
