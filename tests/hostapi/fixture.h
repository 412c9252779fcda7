// The fixture host libraries of the binder's tests: what they record of each
// call and what they answer, reached by the test through FixtureState().
#pragma once

#include <cstdint>

#include "platform/host/mxhost.h"

extern "C" {

struct FixtureLog {
  int calls;      // every routine counts itself here
  char last[32];  // the routine called last; "ordinal 3" for the ordinal table's entry
  int32_t hWnd;
  int32_t version;
  int32_t message;
  int16_t message16;
  int32_t listen_socket;
  int32_t context;
  int32_t length;
  char name[512];  // texts as received, cut at 511 bytes
  char vendor[512];
  char text[512];
  unsigned char service_in[sizeof(MxServiceRecord)];  // records as received, byte for byte
  unsigned char context_in[sizeof(MxContextInfo)];

  // Answers.
  int32_t result;  // returned by every routine; starts as the library's tag
  MxServiceRecord service_reply;
  MxContextInfo context_reply;
  char text_reply[512];  // written over the front of GetContextInfo's text
};

FixtureLog* FixtureState();

}  // extern "C"
