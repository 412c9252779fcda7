// Calling a member of a described interface through its vtable slot, with
// the arguments of an IDispatch call: the engine behind ITypeInfo::Invoke
// and DispInvoke.
#pragma once

#include "platform/automation/oleauto.h"
#include "platform/automation/typedesc.h"

namespace automation {

// Parameter and result types the engine can pass (see typedesc.h).
bool IsCallableParamType(VARTYPE vt);
bool IsCallableResultType(VARTYPE vt);

// `func` is already chosen by member id and invoke kind. rgvarg is in
// reverse order; the only named argument accepted is DISPID_PROPERTYPUT for
// the value of a property put. DISP_E_NONAMEDARGS, DISP_E_BADPARAMCOUNT, the coercion's
// DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW (with *puArgErr the argument's index
// in rgvarg), E_NOTIMPL for a signature the call cannot reach, and
// DISP_E_EXCEPTION with EXCEPINFO.scode when the member fails.
HRESULT InvokeFunction(void* instance, const TypeLibFunc& func, DISPPARAMS* params,
                       VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);

}  // namespace automation
