// A library with no entry points of its own that depends on the fixture
// server: a lookup that strays into its dependencies finds the fixture's
// DllGetClassObject, DllGetTypeLibDesc and DllRegisterServer there.
#include "platform/automation/oleauto.h"

extern "C" HRESULT DllCanUnloadNow();

// Uses the fixture, so that the link keeps it as a dependency.
extern "C" __attribute__((visibility("default"))) bool FixtureIdle() {
  return DllCanUnloadNow() == S_OK;
}
