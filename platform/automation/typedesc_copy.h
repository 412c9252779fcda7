// Type descriptions checked and copied: what a server library hands out is
// validated before anything is built over it, and a type library keeps its
// own deep copy so it never depends on the library file it came from.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/automation/typedesc.h"

namespace automation {

constexpr USHORT kFirstUnknownSlot = 3;   // IUnknown's 3 come first
constexpr USHORT kFirstDispatchSlot = 7;  // after IUnknown's 3 and IDispatch's 4

bool IsDual(const TypeLibType& t);

// Every name present, kinds and references consistent, slots and parameter
// counts that FUNCDESC can hold, only callable types.
bool ValidDesc(const TypeLibDesc* desc);

// A deep copy of a description: a type library never depends on the module
// it was read from, so the module may be unloaded while type infos live on.
class DescCopy {
 public:
  explicit DescCopy(const TypeLibDesc& d);
  DescCopy(const DescCopy&) = delete;
  DescCopy& operator=(const DescCopy&) = delete;

  const TypeLibDesc& desc() const { return desc_; }

 private:
  static size_t CountFuncs(const TypeLibDesc& d) {
    size_t n = 0;
    for (USHORT i = 0; i < d.cTypes; ++i) n += d.types[i].cFuncs;
    return n;
  }
  const OLECHAR* Keep(const OLECHAR* text) {
    if (!text) return nullptr;
    return strings_.emplace_back(text).c_str();  // deque elements never move
  }

  TypeLibDesc desc_;
  std::deque<std::u16string> strings_;
  // Reserved up front; the inner vectors' buffers stay put when the outer ones grow.
  std::vector<std::vector<TypeLibParam>> params_;
  std::vector<std::vector<TypeLibFunc>> funcs_;
  std::vector<std::vector<TypeLibImpl>> impls_;
  std::vector<TypeLibType> types_;
};

}  // namespace automation
