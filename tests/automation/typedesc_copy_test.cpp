// The checks a type description passes before a type library is made of it:
// descriptions the library's structures cannot hold are refused.
#include <gtest/gtest.h>

#include "platform/automation/oleauto.h"
#include "platform/automation/typedesc.h"

namespace {

// Feeds CreateTypeLibFromDesc descriptions that each carry one fault and expects
// TYPE_E_UNSUPFORMAT with no library handed out. The tables nest: parameters go into functions,
// functions and implemented types into a type, and the loop wraps each type in a library
// description of one type.
TEST(TypeDesc, MalformedDescriptionsAreRefused) {
  static constexpr TypeLibParam kVariantByValue[] = {{u"v", VT_VARIANT, PARAMFLAG_FIN}};
  static constexpr TypeLibFunc kFuncs[] = {
      {1, u"F", INVOKE_FUNC, kVariantByValue, 1, VT_EMPTY, 7, 0, nullptr}};
  // IDispatch takes vtable slots 0 to 6, so a dual interface's own functions start at 7 and slot 5
  // collides.
  static constexpr TypeLibFunc kLowSlot[] = {
      {1, u"F", INVOKE_FUNC, nullptr, 0, VT_EMPTY, 5, 0, nullptr}};
  // With 8-byte pointers slot 4096 lies at offset 32768, one more than a SHORT can hold.
  static constexpr TypeLibFunc kHighSlot[] = {
      {1, u"F", INVOKE_FUNC, nullptr, 0, VT_EMPTY, 4096, 0, nullptr}};
  // The count claims 32767 parameters with one behind it, so it must be refused before the array
  // is walked.
  static constexpr TypeLibFunc kTooManyParams[] = {
      {1, u"F", INVOKE_FUNC, kVariantByValue, 0x7FFF, VT_EMPTY, 7, 0, nullptr}};
  // Refers to type 9 in a library that holds a single type.
  static constexpr TypeLibImpl kBadImpl[] = {{9, IMPLTYPEFLAG_FDEFAULT}};
  const TypeLibType variant_param[] = {
      {TKIND_INTERFACE, u"I", IID_NULL, nullptr, TYPEFLAG_FDUAL, 1, 0, kFuncs, 1, nullptr, 0}};
  const TypeLibType low_slot[] = {
      {TKIND_INTERFACE, u"I", IID_NULL, nullptr, TYPEFLAG_FDUAL, 1, 0, kLowSlot, 1, nullptr, 0}};
  // Beyond what FUNCDESC's 16-bit slot offset and parameter count can hold.
  const TypeLibType high_slot[] = {
      {TKIND_INTERFACE, u"I", IID_NULL, nullptr, TYPEFLAG_FDUAL, 1, 0, kHighSlot, 1, nullptr, 0}};
  const TypeLibType too_many_params[] = {{TKIND_INTERFACE, u"I", IID_NULL, nullptr, TYPEFLAG_FDUAL,
                                          1, 0, kTooManyParams, 1, nullptr, 0}};
  const TypeLibType bad_impl[] = {
      {TKIND_COCLASS, u"C", IID_NULL, nullptr, 0, 1, 0, nullptr, 0, kBadImpl, 1}};
  // Counts for tables a kind does not have, with nothing behind them.
  const TypeLibType coclass_members[] = {
      {TKIND_COCLASS, u"C", IID_NULL, nullptr, 0, 1, 0, nullptr, 3, nullptr, 0}};
  const TypeLibType interface_impls[] = {
      {TKIND_INTERFACE, u"I", IID_NULL, nullptr, TYPEFLAG_FDUAL, 1, 0, nullptr, 0, nullptr, 2}};
  const TypeLibType* cases[] = {variant_param, low_slot,        high_slot,      too_many_params,
                                bad_impl,      coclass_members, interface_impls};
  for (const TypeLibType* types : cases) {
    const TypeLibDesc desc = {kTypeLibDescFormat, u"L", IID_NULL, 1, 0, 0, nullptr, 0, types, 1};
    ITypeLib* lib = nullptr;
    EXPECT_EQ(CreateTypeLibFromDesc(&desc, &lib), TYPE_E_UNSUPFORMAT);
    EXPECT_EQ(lib, nullptr);
  }
  // With no types at all, the format number is the one thing left to refuse.
  const TypeLibDesc other_format = {
      kTypeLibDescFormat + 1, u"L", IID_NULL, 1, 0, 0, nullptr, 0, nullptr, 0};
  ITypeLib* lib = nullptr;
  EXPECT_EQ(CreateTypeLibFromDesc(&other_format, &lib), TYPE_E_UNSUPFORMAT);
  // A null description gives the same code as an unknown format, not E_INVALIDARG.
  EXPECT_EQ(CreateTypeLibFromDesc(nullptr, &lib), TYPE_E_UNSUPFORMAT);
}

}  // namespace
