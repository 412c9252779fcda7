// BSTR: a 32-bit byte count, then the UTF-16 units, then a NUL unit. The
// pointer handed out is to the first unit, so the count sits just before it.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/automation/oleauto.h"

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

uint32_t* Header(BSTR s) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(s) - kPrefix);
}

}  // namespace

extern "C" {

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  // The byte count must fit the 32-bit prefix.
  if (ui > (std::numeric_limits<uint32_t>::max() - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR))
    return nullptr;
  const size_t bytes = static_cast<size_t>(ui) * sizeof(OLECHAR);
  auto* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  const auto count = static_cast<uint32_t>(bytes);
  std::memcpy(block, &count, kPrefix);
  auto* text = reinterpret_cast<BSTR>(block + kPrefix);
  if (strIn) {
    std::memcpy(text, strIn, bytes);
  } else {
    std::memset(text, 0, bytes);
  }
  text[ui] = u'\0';
  return text;
}

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  UINT len = 0;
  while (psz[len]) ++len;
  return SysAllocStringLen(psz, len);
}

UINT SysStringByteLen(BSTR bstr) {
  return bstr ? *Header(bstr) : 0;
}

UINT SysStringLen(BSTR pbstr) {
  return SysStringByteLen(pbstr) / sizeof(OLECHAR);
}

void SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(Header(bstrString));
}

}  // extern "C"
