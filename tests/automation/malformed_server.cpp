// A library whose exported type description is malformed: its coclass claims
// three members of its own and gives no table for them. LoadTypeLib on this
// file must refuse it without reading past what is there.
#include "platform/automation/typedesc.h"

namespace {

constexpr TypeLibType kTypes[] = {{TKIND_COCLASS, u"Broken", IID_NULL, nullptr, TYPEFLAG_FCANCREATE,
                                   1, 0, nullptr, 3, nullptr, 0}};
constexpr TypeLibDesc kDesc = {
    kTypeLibDescFormat, u"BROKEN", IID_NULL, 1, 0, 0x0409, nullptr, 0, kTypes, 1};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TypeLibDesc* DllGetTypeLibDesc() {
  return &kDesc;
}
