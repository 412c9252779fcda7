// libmxvb: service lookup by name.
#include "host/host_state.h"
#include "host/mxhost.h"

extern "C" {

int16_t vbGetServiceByName(const char* name, MxServiceRecord* record) {
  return mxhost::GetServiceByName(name, record);
}

const MxOrdinal MxOrdinals[] = {
    {1, "vbGetServiceByName", reinterpret_cast<void (*)(void)>(&vbGetServiceByName)},
    {0, nullptr, nullptr},
};

}  // extern "C"
