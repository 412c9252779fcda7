// libmxvb: service lookup by name.
#include "platform/host/host_state.h"
#include "platform/host/mxhost.h"

extern "C" {

int16_t vbGetServiceByName(const char* name, MxServiceRecord* record) {
  return mxhost::GetServiceByName(name, record);
}

// The extern declaration in mxhost.h gives this const table external linkage; callers must cast
// Proc back to the routine's own signature.
const MxOrdinal MxOrdinals[] = {
    {1, "vbGetServiceByName", reinterpret_cast<void (*)(void)>(&vbGetServiceByName)},
    {0, nullptr, nullptr},
};

}  // extern "C"
