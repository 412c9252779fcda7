// GUIDs as text: the braced, upper-case form the registry uses.
#include <cstring>

#include "platform/automation/oleauto.h"
#include "platform/automation/registry.h"
#include "platform/automation/text.h"

namespace {

// Converts GUIDs between the struct and braced text, through a 16-byte array in the order the
// digits are printed. Format and ParseGuid are the two directions, and the exported functions wrap
// them with argument checks. The length is 2 braces, 32 digits and 4 dashes.
constexpr int kGuidChars = 38;  // without the NUL
// Positions of the dashes; every other position between the braces is a hex digit.
constexpr int kDashes[] = {9, 14, 19, 24};

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The caller must provide room for kGuidChars + 1 units, as the NUL is written too.
void Format(REFGUID g, char16_t* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  uint8_t bytes[16];
  // Shifting puts the highest byte first whatever the host's byte order: 0x12345678 becomes 12 34
  // 56 78.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(g.Data1 >> (24 - 8 * i));
  bytes[4] = static_cast<uint8_t>(g.Data2 >> 8);
  bytes[5] = static_cast<uint8_t>(g.Data2);
  bytes[6] = static_cast<uint8_t>(g.Data3 >> 8);
  bytes[7] = static_cast<uint8_t>(g.Data3);
  std::memcpy(bytes + 8, g.Data4, 8);
  int pos = 0;
  out[pos++] = u'{';
  for (int b = 0; b < 16; ++b) {
    // A dash before byte 4 lands at position 1 + 8 = 9, the first entry of kDashes.
    if (b == 4 || b == 6 || b == 8 || b == 10) out[pos++] = u'-';
    out[pos++] = static_cast<char16_t>(kHex[bytes[b] >> 4]);
    out[pos++] = static_cast<char16_t>(kHex[bytes[b] & 0xF]);
  }
  out[pos++] = u'}';
  out[pos] = u'\0';
}

}  // namespace

namespace automation {

bool ParseGuid(std::u16string_view text, GUID* guid) {
  // The size test comes first, so front and back are never called on empty text.
  if (text.size() != kGuidChars || text.front() != u'{' || text.back() != u'}') return false;
  uint8_t bytes[16] = {};
  int nibble = 0;
  for (int i = 1; i < kGuidChars - 1; ++i) {
    const bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
    if (dash) {
      if (text[i] != u'-') return false;
      continue;
    }
    const int v = HexValue(text[i]);
    if (v < 0) return false;
    // Two digits fill one byte: "3F" gives 0x03, then 0x3F.
    bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] << 4 | v);
    ++nibble;
  }
  // The result is written only once the whole text has passed, so a failed parse leaves *guid
  // untouched.
  guid->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return true;
}

std::string GuidToString(REFGUID guid) {
  char16_t text[kGuidChars + 1];
  Format(guid, text);
  return ToUtf8(std::u16string_view(text, kGuidChars));
}

}  // namespace automation

extern "C" {

// Returns the units written including the NUL, 39, or 0 when the buffer is missing or too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (!lpsz || cchMax < kGuidChars + 1) return 0;
  Format(rguid, lpsz);
  return kGuidChars + 1;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
  if (!pclsid) return E_INVALIDARG;
  // Null text gives the null GUID and succeeds. It must be caught before ParseGuid, whose string
  // view cannot be built from a null pointer.
  if (!lpsz) {
    *pclsid = IID_NULL;
    return S_OK;
  }
  if (!automation::ParseGuid(lpsz, pclsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

}  // extern "C"
