// The test server's public face: its identifiers and the dual interface
// _Gadget in slot order (0-2 IUnknown, 3-6 IDispatch, 7 on below).
#pragma once

#include <cstdint>

#include "platform/automation/oleauto.h"

// {3F2A9C10-5B7E-4D21-9E0A-6C1D2B3A4F50}
inline constexpr GUID LIBID_GadgetLib = {
    0x3F2A9C10, 0x5B7E, 0x4D21, {0x9E, 0x0A, 0x6C, 0x1D, 0x2B, 0x3A, 0x4F, 0x50}};
// {8D4E1F22-7A3B-4C65-B1D2-0E9F8A7B6C51}
inline constexpr CLSID CLSID_Gadget = {
    0x8D4E1F22, 0x7A3B, 0x4C65, {0xB1, 0xD2, 0x0E, 0x9F, 0x8A, 0x7B, 0x6C, 0x51}};
// {A1B2C3D4-E5F6-4071-8293-A4B5C6D7E852}
inline constexpr IID IID__Gadget = {
    0xA1B2C3D4, 0xE5F6, 0x4071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0x52}};
// Has to match the ProgID in Registration, which is spelled out there again as a narrow string.
inline constexpr const char16_t* kGadgetProgID = u"GadgetLib.Gadget";

// Member ids.
enum : DISPID {
  // The ids below count up from this one, so kScaleId is 0x60030001 and kLevelId 0x6003000B. A new
  // id in the middle renumbers those after it.
  kSumId = 0x60030000,
  kScaleId,
  kBumpId,
  kLabelId,
  kJoinId,
  kFailId,
  kIsPositiveId,
  kStampId,
  kManyId,
  kMixedId,
  kSwapId,
  // One id serves both put_Level and get_Level, so thirteen methods share twelve ids.
  kLevelId,
};

// The order of declaration fixes the slots, and kGadgetFuncs repeats them as numbers: moving or
// inserting a method means changing both. Results go through the last pointer, while the return
// value carries success or failure.
struct _Gadget : IDispatch {
  virtual HRESULT Sum(int32_t a, int32_t b, int32_t* result) = 0;                     // 7
  virtual HRESULT Scale(double x, float factor, int16_t offset, double* result) = 0;  // 8
  virtual HRESULT Bump(int32_t* n, int32_t by) = 0;                                   // 9
  virtual HRESULT get_Label(BSTR* result) = 0;                                        // 10
  virtual HRESULT Join(BSTR a, BSTR b, BSTR* result) = 0;                             // 11
  virtual HRESULT Fail(int32_t code) = 0;                                             // 12
  // A property that takes an argument: v comes in ahead of the result pointer.
  virtual HRESULT get_IsPositive(int32_t v, VARIANT_BOOL* result) = 0;                // 13
  virtual HRESULT get_Stamp(DATE* result) = 0;                                        // 14
  // Seven integer-class arguments with this: more than the call reaches.
  virtual HRESULT Many(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                       int32_t* result) = 0;  // 15
  virtual HRESULT Mixed(int32_t i, double d, VARIANT_BOOL b, float f, uint8_t u, DATE t,
                        double* result) = 0;         // 16
  // Both pointers are read and written, so they must point to initialised values.
  virtual HRESULT Swap(int32_t* a, int32_t* b) = 0;  // 17
  virtual HRESULT put_Level(int32_t value) = 0;      // 18
  virtual HRESULT get_Level(int32_t* result) = 0;    // 19
};
