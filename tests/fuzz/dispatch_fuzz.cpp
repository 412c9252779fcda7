// IDispatch::Invoke on a Clients object (over a scripted environment) with
// any member id, call kind, argument count and arguments, against what a
// late-bound caller is promised:
// - an unknown member or kind is DISP_E_MEMBERNOTFOUND, a named argument
//   DISP_E_NONAMEDARGS, a wrong count DISP_E_BADPARAMCOUNT;
// - each argument, in declaration order, converts the way VariantChangeType
//   converts it to the parameter's type, and the first that does not ends
//   the call with that failure and its index in *puArgErr;
// - a by-reference parameter takes the caller's own variable when the
//   argument refers to one of its type, and a Variant passed by reference is
//   coerced in place; a null reference is the member's E_POINTER, reported
//   as DISP_E_EXCEPTION;
// - a call that goes through gives a result of the member's type;
// - arguments passed by value come back untouched, nothing leaks, no object
//   reference is lost or taken twice.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/clients_object.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_variants.h"
#include "tests/kit/fake_environment.h"

namespace {

using fuzz::Check;

constexpr UINT kArgErrUntouched = 0xA5A5A5A5;
constexpr UINT kMaxArgs = 6;

const TypeLibType& ClientsInterface() {
  const TypeLibDesc& lib = kit::Svckit32TypeLib();
  for (USHORT t = 0; t < lib.cTypes; ++t) {
    if (lib.types[t].guid == IID__Clients) return lib.types[t];
  }
  std::abort();
}

const TypeLibFunc* FindMember(DISPID id, WORD flags) {
  const TypeLibType& type = ClientsInterface();
  for (USHORT f = 0; f < type.cFuncs; ++f) {
    if (type.funcs[f].memid == id && (type.funcs[f].invkind & flags)) return &type.funcs[f];
  }
  return nullptr;
}

// What becomes of one argument for a parameter of type `vt`: S_OK when it
// can be passed, else the failure the call ends with. `null_reference` is
// set when the member receives a null pointer for a by-reference parameter.
HRESULT ExpectedArgument(VARTYPE vt, const VARIANT& arg, bool* null_reference) {
  auto coerces = [](const VARIANT& from, VARTYPE to) {
    VARIANT temp;
    VariantInit(&temp);
    const HRESULT hr = VariantChangeType(&temp, &from, 0, to);
    VariantClear(&temp);
    return hr;
  };
  if (!(vt & VT_BYREF)) return coerces(arg, vt);
  const VARTYPE base = vt & ~VT_BYREF;
  if (arg.vt == vt) {
    *null_reference = arg.byref == nullptr;
    return S_OK;
  }
  if (arg.vt == (VT_BYREF | VT_VARIANT)) {
    const VARIANT* inner = arg.pvarVal;
    if (!inner) return E_INVALIDARG;
    if (inner->vt == vt) {
      *null_reference = inner->byref == nullptr;
      return S_OK;
    }
    return SUCCEEDED(coerces(*inner, base)) ? S_OK : DISP_E_TYPEMISMATCH;
  }
  if (arg.vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
  return coerces(arg, base);
}

// What a caller can see of an argument passed by value: its bytes, and the
// text of a BSTR.
struct Snapshot {
  explicit Snapshot(const VARIANT& v) {
    std::memcpy(bytes, &v, sizeof v);
    if (v.vt == VT_BSTR && v.bstrVal) text.emplace(v.bstrVal, SysStringLen(v.bstrVal));
  }
  bool Matches(const VARIANT& v) const {
    if (std::memcmp(bytes, &v, sizeof v) != 0) return false;
    if (!text) return true;
    return std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)) == *text;
  }
  unsigned char bytes[sizeof(VARIANT)];
  std::optional<std::u16string> text;
};

DISPID NextMember(fuzz::FuzzInput& in) {
  const TypeLibType& type = ClientsInterface();
  if (in.Byte() % 8 == 0) return static_cast<DISPID>(in.U32());
  return type.funcs[in.Byte() % type.cFuncs].memid;
}

WORD NextKind(fuzz::FuzzInput& in) {
  static constexpr WORD kKinds[] = {
      DISPATCH_METHOD,
      DISPATCH_PROPERTYGET,
      DISPATCH_METHOD | DISPATCH_PROPERTYGET,
      DISPATCH_METHOD,
      DISPATCH_PROPERTYGET,
      DISPATCH_METHOD | DISPATCH_PROPERTYGET,
      DISPATCH_PROPERTYPUT,
      0,
  };
  return kKinds[in.Byte() % (sizeof kKinds / sizeof kKinds[0])];
}

void InvokeOnce(IDispatch* object, fuzz::FuzzInput& in, fuzz::VariantPool& pool) {
  const DISPID id = NextMember(in);
  const WORD kind = NextKind(in);
  const TypeLibFunc* member = FindMember(id, kind);
  UINT count = member && in.Byte() % 8 != 0 ? member->cParams : in.Byte() % (kMaxArgs + 1);
  std::vector<VARIANT> args;
  for (UINT i = 0; i < count; ++i) args.push_back(pool.Next());
  DISPID named = in.Bit() ? DISPID_PROPERTYPUT : static_cast<DISPID>(in.Byte());
  DISPPARAMS params = {args.data(), nullptr, count, 0};
  if (count > 0 && in.Byte() % 16 == 0) {
    params.rgdispidNamedArgs = &named;
    params.cNamedArgs = 1;
  }
  const bool want_result = in.Byte() % 8 != 0;

  HRESULT expected = S_OK;
  std::optional<UINT> expected_arg;
  bool null_reference = false;
  if (!member) {
    expected = DISP_E_MEMBERNOTFOUND;
  } else if (params.cNamedArgs != 0) {
    expected = DISP_E_NONAMEDARGS;
  } else if (count != member->cParams) {
    expected = DISP_E_BADPARAMCOUNT;
  } else {
    for (UINT i = 0; i < member->cParams && expected == S_OK; ++i) {
      const UINT index = count - 1 - i;  // rgvarg holds the last argument first
      expected = ExpectedArgument(member->params[i].vt, args[index], &null_reference);
      if (expected != S_OK) expected_arg = index;
    }
    if (expected == S_OK && null_reference) expected = DISP_E_EXCEPTION;
  }

  std::vector<Snapshot> before;
  for (const VARIANT& a : args) before.emplace_back(a);
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO info{};
  UINT arg_err = kArgErrUntouched;
  const HRESULT hr = object->Invoke(id, IID_NULL, 0x0409, kind, &params,
                                    want_result ? &result : nullptr, &info, &arg_err);

  Check(hr == expected);
  Check(arg_err == (expected_arg ? *expected_arg : kArgErrUntouched));
  if (hr == DISP_E_EXCEPTION) Check(info.scode == E_POINTER);
  if (hr == S_OK && want_result) Check(result.vt == member->vtResult);
  if (hr != S_OK) Check(result.vt == VT_EMPTY);
  for (size_t i = 0; i < args.size(); ++i) {
    if (!(args[i].vt & VT_BYREF)) Check(before[i].Matches(args[i]));
  }
  if (hr == S_OK) {
    // A Variant passed by reference for a by-reference number now holds one.
    for (UINT i = 0; i < member->cParams; ++i) {
      const VARIANT& arg = args[count - 1 - i];
      if ((member->params[i].vt & VT_BYREF) && arg.vt == (VT_BYREF | VT_VARIANT) &&
          arg.pvarVal->vt != member->params[i].vt)
        Check(arg.pvarVal->vt == (member->params[i].vt & ~VT_BYREF));
    }
  }
  Check(VariantClear(&result) == S_OK);
  for (VARIANT& a : args) VariantClear(&a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  fuzz::VariantPool pool(in);
  auto env = std::make_shared<kittest::FakeEnvironment>();
  env->accept_results = {7, 8, 9};
  auto* object = new kit::ClientsObject(env);
  while (!in.Empty()) InvokeOnce(object, in, pool);
  Check(object->Release() == 0);
  return 0;
}
