// Checking and copying type descriptions (typedesc_copy.h).
#include "platform/automation/typedesc_copy.h"

#include "platform/automation/invoke.h"

namespace automation {
namespace {

// Checks a type description and deep-copies it, so that a type library can outlive the module that
// supplied the original. ValidDesc has to pass before a DescCopy is built, because the copy walks
// the arrays by their counts without testing them again. DescCopy takes each struct by value and
// then redirects its pointers to strings and arrays it owns, working from the parameters up to the
// type list.
constexpr size_t kPointer = sizeof(void*);
// FUNCDESC keeps a function's slot as a byte offset and its parameter count,
// the result included, in 16-bit signed fields.
constexpr USHORT kMaxSlot = 0x7FFF / kPointer;
// One less than the field's maximum, because GetFuncDesc adds the result as one more parameter in
// the vtable view.
constexpr USHORT kMaxParams = 0x7FFF - 1;

bool ValidFunc(const TypeLibFunc& f, bool dual) {
  if (!f.name || !*f.name || (f.cParams && !f.params)) return false;
  if (f.invkind != INVOKE_FUNC && f.invkind != INVOKE_PROPERTYGET &&
      f.invkind != INVOKE_PROPERTYPUT && f.invkind != INVOKE_PROPERTYPUTREF)
    return false;
  // With 8-byte pointers the top slot is 4095, whose byte offset 32760 still fits a signed 16-bit
  // field.
  if (f.slot < (dual ? kFirstDispatchSlot : kFirstUnknownSlot) || f.slot > kMaxSlot) return false;
  if (f.cParams > kMaxParams) return false;
  if (!IsCallableResultType(f.vtResult)) return false;
  for (USHORT p = 0; p < f.cParams; ++p) {
    if (!f.params[p].name || !IsCallableParamType(f.params[p].vt)) return false;
  }
  return true;
}

}  // namespace

bool IsDual(const TypeLibType& t) {
  return t.typekind == TKIND_INTERFACE && (t.wTypeFlags & TYPEFLAG_FDUAL);
}

bool ValidDesc(const TypeLibDesc* desc) {
  if (!desc || desc->format != kTypeLibDescFormat || !desc->name || !*desc->name) return false;
  if (desc->cTypes && !desc->types) return false;
  for (USHORT i = 0; i < desc->cTypes; ++i) {
    const TypeLibType& t = desc->types[i];
    if (!t.name || !*t.name) return false;
    // An interface lists members and implements nothing described; a coclass
    // the other way round.
    if (t.typekind == TKIND_INTERFACE) {
      if (t.cImpls || (t.cFuncs && !t.funcs)) return false;
      for (USHORT f = 0; f < t.cFuncs; ++f) {
        if (!ValidFunc(t.funcs[f], IsDual(t))) return false;
      }
    } else if (t.typekind == TKIND_COCLASS) {
      if (t.cFuncs || (t.cImpls && !t.impls)) return false;
      for (USHORT k = 0; k < t.cImpls; ++k) {
        const USHORT ref = t.impls[k].type;
        // The range test guards the lookup after it. A coclass may refer to a type listed later,
        // so the kind is read from the description and not from the types already checked.
        if (ref >= desc->cTypes || desc->types[ref].typekind != TKIND_INTERFACE) return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

DescCopy::DescCopy(const TypeLibDesc& d) : desc_(d) {
  desc_.name = Keep(d.name);
  desc_.docString = Keep(d.docString);
  params_.reserve(CountFuncs(d));
  funcs_.reserve(d.cTypes);
  impls_.reserve(d.cTypes);
  for (USHORT i = 0; i < d.cTypes; ++i) {
    TypeLibType t = d.types[i];
    t.name = Keep(t.name);
    t.docString = Keep(t.docString);
    std::vector<TypeLibFunc>& funcs = funcs_.emplace_back();
    for (USHORT f = 0; f < t.cFuncs; ++f) {
      TypeLibFunc fn = t.funcs[f];
      fn.name = Keep(fn.name);
      fn.docString = Keep(fn.docString);
      // A function without parameters may have a null array; null plus zero is an empty range and
      // yields an empty vector.
      std::vector<TypeLibParam>& params = params_.emplace_back(fn.params, fn.params + fn.cParams);
      for (TypeLibParam& p : params) p.name = Keep(p.name);
      fn.params = params.data();
      funcs.push_back(fn);
    }
    // Taken only after the loop, as push_back may move the buffer while functions are still being
    // added.
    t.funcs = funcs.data();
    const std::vector<TypeLibImpl>& impls = impls_.emplace_back(t.impls, t.impls + t.cImpls);
    t.impls = impls.data();
    types_.push_back(t);
  }
  desc_.types = types_.data();
}

}  // namespace automation
