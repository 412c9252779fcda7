// Late binding through the object's IDispatch (DispInvoke into the invoke
// engine): results, arguments in floating and integer registers, coercion,
// references, the dispatch errors of bad calls, property puts and a failing
// member.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server_fixture.h"
#include "tests/support/variants.h"

namespace {

using server_fixture::ServerTest;
using server_fixture::Text;
using testsupport::I4;
using testsupport::NewStr;
using testsupport::R8;
using testsupport::Ref;
using testsupport::RefVariant;

// Each test late-binds to a fresh Gadget, mostly through Call, which turns arguments in call order
// into DISPPARAMS and resets the error outputs first. Tests that need named arguments build
// DISPPARAMS by hand, as Call passes none. Strings from Str belong to the fixture and are freed in
// its destructor, while returned strings and those from NewStr are the test's own concern.
class InvokeTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    gadget_ = Create();
    ASSERT_NE(gadget_, nullptr);
  }
  void TearDown() override {
    // Runs even when SetUp stopped at its assertion, hence the null check. The object goes before
    // the base class tears down the runtime it came from.
    if (gadget_) gadget_->Release();
    ServerTest::TearDown();
  }

  // Arguments in call order; they are handed over reversed, as callers do.
  HRESULT Call(DISPID id, std::vector<VARIANT> args, VARIANT* result,
               WORD flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET) {
    // For Sum(2, 3) the array handed over is {3, 2}, so argument i of n sits at index n - 1 - i.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                         static_cast<UINT>(reversed.size()), 0};
    // Initialising frees nothing, so a string left from an earlier call has to be cleared by the
    // test before the variant is used again.
    VariantInit(result);
    // No call here has 99 arguments, so a later check for index 0 proves that Invoke stored it.
    arg_err_ = 99;
    std::memset(&excep_, 0, sizeof excep_);
    return gadget_->Invoke(id, IID_NULL, 0x0409, flags, &params, result, &excep_, &arg_err_);
  }

  VARIANT Str(const char16_t* s) {
    VARIANT r = NewStr(s);
    strings_.push_back(r.bstrVal);
    return r;
  }

 public:
  ~InvokeTest() override {
    for (BSTR b : strings_) SysFreeString(b);
  }

 protected:
  _Gadget* gadget_ = nullptr;
  UINT arg_err_ = 0;
  EXCEPINFO excep_{};
  std::vector<BSTR> strings_;
};

TEST_F(InvokeTest, CallsByMemberIdWithResults) {
  VARIANT r;
  ASSERT_EQ(Call(kSumId, {I4(2), I4(3)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 5);

  ASSERT_EQ(Call(kJoinId, {Str(u"left"), Str(u"right")}, &r), S_OK);  // order survives reversal
  EXPECT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(Text(r.bstrVal), u"left-right");
  VariantClear(&r);

  ASSERT_EQ(Call(kLabelId, {}, &r, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(Text(r.bstrVal), u"gadget");
  VariantClear(&r);

  ASSERT_EQ(Call(kIsPositiveId, {I4(4)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BOOL);
  EXPECT_EQ(r.boolVal, VARIANT_TRUE);
  ASSERT_EQ(Call(kStampId, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_DATE);
  EXPECT_EQ(r.date, 36526.5);

  ASSERT_EQ(Call(kBumpId, {I4(1), I4(1)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_EMPTY);                     // no result
  ASSERT_EQ(Call(kLabelId, {}, nullptr), S_OK);  // result not wanted
}

TEST_F(InvokeTest, FloatingAndIntegerArgumentsReachTheirRegisters) {
  VARIANT r;
  VARIANT factor;
  VariantInit(&factor);
  factor.vt = VT_R4;
  factor.fltVal = 2.0f;
  VARIANT offset;
  VariantInit(&offset);
  offset.vt = VT_I2;
  offset.iVal = -3;
  // The variants already have the declared types, so no coercion is involved: 1.5 * 2 - 3 = 0.
  ASSERT_EQ(Call(kScaleId, {R8(1.5), factor, offset}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_R8);
  EXPECT_DOUBLE_EQ(r.dblVal, 0.0);

  VARIANT yes;
  VariantInit(&yes);
  yes.vt = VT_BOOL;
  yes.boolVal = VARIANT_TRUE;
  // i=1, d=2, b=True, f=3, u=4, t=5 in their own decimal places.
  ASSERT_EQ(Call(kMixedId, {I4(1), R8(2), yes, Str(u"3"), I4(4), R8(5)}, &r), S_OK);
  EXPECT_DOUBLE_EQ(r.dblVal, 1 + 20 + 100 + 3000 + 40000 + 500000);
}

TEST_F(InvokeTest, ArgumentsAreCoerced) {
  VARIANT r;
  ASSERT_EQ(Call(kSumId, {Str(u"1"), R8(2.5)}, &r), S_OK);
  // A tie goes to the even neighbour, so the sum is 1 + 2; rounding up would give 4.
  EXPECT_EQ(r.lVal, 3);  // 2.5 rounds to 2
  ASSERT_EQ(Call(kJoinId, {I4(7), R8(0.5)}, &r), S_OK);
  EXPECT_EQ(Text(r.bstrVal), u"7-0.5");
  VariantClear(&r);
  int32_t n = 40;
  ASSERT_EQ(Call(kSumId, {Ref(&n), I4(2)}, &r), S_OK);  // a reference for a value
  EXPECT_EQ(r.lVal, 42);
}

TEST_F(InvokeTest, ByReferenceArguments) {
  VARIANT r;
  int32_t n = 10;
  ASSERT_EQ(Call(kBumpId, {Ref(&n), I4(5)}, &r), S_OK);
  EXPECT_EQ(n, 15);

  VARIANT holder = I4(1);
  ASSERT_EQ(Call(kBumpId, {RefVariant(&holder), I4(2)}, &r), S_OK);
  EXPECT_EQ(holder.vt, VT_I4);
  EXPECT_EQ(holder.lVal, 3);

  // Not made with Str: the coercion replaces the string in this variant, and the destructor must
  // not free it again.
  VARIANT text = NewStr(u"4");
  ASSERT_EQ(Call(kBumpId, {RefVariant(&text), I4(5)}, &r), S_OK);
  EXPECT_EQ(text.vt, VT_I4);  // coerced in place, then changed
  EXPECT_EQ(text.lVal, 9);

  VARIANT by_value = I4(20);
  ASSERT_EQ(Call(kBumpId, {by_value, I4(5)}, &r), S_OK);  // works on a copy

  int32_t a = 1;
  int32_t b = 2;
  ASSERT_EQ(Call(kSwapId, {Ref(&a), Ref(&b)}, &r), S_OK);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);

  int16_t small = 3;
  VARIANT wrong;
  VariantInit(&wrong);
  // A reference cannot be coerced like a value: Bump writes four bytes through its pointer, and
  // this one leads to two. The call is refused before small is touched.
  wrong.vt = VT_BYREF | VT_I2;
  wrong.piVal = &small;
  EXPECT_EQ(Call(kBumpId, {wrong, I4(5)}, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err_, 1u);
  EXPECT_EQ(small, 3);

  VARIANT junk = NewStr(u"junk");
  EXPECT_EQ(Call(kBumpId, {RefVariant(&junk), I4(5)}, &r), DISP_E_TYPEMISMATCH);
  // A failed coercion leaves the caller's variant as it was, so the test still owns the string and
  // clears it.
  EXPECT_EQ(Text(junk.bstrVal), u"junk");
  VariantClear(&junk);
}

TEST_F(InvokeTest, BadCallsGetTheDispatchErrors) {
  VARIANT r;
  EXPECT_EQ(Call(kSumId, {I4(1)}, &r), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(kSumId, {I4(1), I4(2), I4(3)}, &r), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(kLabelId, {I4(1)}, &r), DISP_E_BADPARAMCOUNT);

  EXPECT_EQ(Call(kSumId, {Str(u"abc"), I4(1)}, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err_, 1u);  // the first argument sits last in rgvarg
  EXPECT_EQ(Call(kSumId, {I4(1), Str(u"abc")}, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err_, 0u);
  // 1e10 is a number but lies beyond the int32_t maximum of 2147483647, so the error is overflow
  // and not a type mismatch.
  EXPECT_EQ(Call(kSumId, {R8(1e10), I4(1)}, &r), DISP_E_OVERFLOW);
  EXPECT_EQ(arg_err_, 1u);

  EXPECT_EQ(Call(0x1234, {}, &r), DISP_E_MEMBERNOTFOUND);
  // The flags must include the kind the member is declared with. Call's default sets both method
  // and property get, which is why other tests need not choose.
  EXPECT_EQ(Call(kSumId, {I4(1), I4(2)}, &r, DISPATCH_PROPERTYGET), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(kLabelId, {}, &r, DISPATCH_METHOD), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(kLabelId, {}, &r, DISPATCH_PROPERTYPUT), DISP_E_MEMBERNOTFOUND);

  VARIANT args[2] = {I4(1), I4(2)};
  DISPID named[1] = {0};
  DISPPARAMS params = {args, named, 2, 1};
  EXPECT_EQ(gadget_->Invoke(kSumId, IID_NULL, 0, DISPATCH_METHOD, &params, &r, nullptr, nullptr),
            DISP_E_NONAMEDARGS);

  // Five integers plus the object and result pointers make seven integer arguments, one more than
  // the six integer registers of the x86-64 System V convention.
  EXPECT_EQ(Call(kManyId, {I4(1), I4(2), I4(3), I4(4), I4(5)}, &r), E_NOTIMPL);
}

TEST_F(InvokeTest, PropertyPutTakesItsNamedValue) {
  VARIANT value = I4(12);
  DISPID put_id = DISPID_PROPERTYPUT;
  // The new value of a property put is passed as a named argument with the id DISPID_PROPERTYPUT;
  // below, the same value under id 0 is refused.
  DISPPARAMS put = {&value, &put_id, 1, 1};
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(
      gadget_->Invoke(kLevelId, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, &r, nullptr, nullptr),
      S_OK);
  ASSERT_EQ(Call(kLevelId, {}, &r), S_OK);  // the same id reads it back
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 12);
  DISPID other = 0;
  DISPPARAMS misnamed = {&value, &other, 1, 1};
  EXPECT_EQ(
      gadget_->Invoke(kLevelId, IID_NULL, 0, DISPATCH_PROPERTYPUT, &misnamed, &r, nullptr, nullptr),
      DISP_E_NONAMEDARGS);
}

TEST_F(InvokeTest, FailingMemberIsAnException) {
  VARIANT r;
  // The member's own failure code arrives in scode, which keeps it apart from errors of the
  // dispatch itself, such as a bad argument count.
  EXPECT_EQ(Call(kFailId, {I4(E_ACCESSDENIED)}, &r), DISP_E_EXCEPTION);
  EXPECT_EQ(excep_.scode, E_ACCESSDENIED);
  EXPECT_EQ(Call(kFailId, {I4(S_FALSE)}, &r), S_OK);  // success codes are success
}

}  // namespace
