// A host library that lacks routines: it exports only DrmStartupService and
// GetContextInfo by name, and with WITH_TABLE an ordinal table without entry 3.
// It depends on the full fixture, so a lookup that strays into a dependency
// would find the routines and the table it lacks itself.
#include "fixture.h"

extern "C" {

int32_t DrmStartupService(int32_t, const char*, const char*, int32_t, int32_t) {
  return FixtureState()->result + 100;
}

int32_t GetContextInfo(int32_t, char*, int32_t, MxContextInfo*) {
  return -77;
}

#ifdef WITH_TABLE
const MxOrdinal MxOrdinals[] = {
    {1, "DrmStartupService", reinterpret_cast<void (*)(void)>(&DrmStartupService)},
    {0, nullptr, nullptr},
};
#endif

}  // extern "C"
