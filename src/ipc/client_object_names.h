#pragma once
// Names of the kernel objects that belong to one client index: the index formatted with
// "%2.2d" (two decimal digits) into a 44-byte buffer, e.g. "ZEL_InputQ03",
// "ZEL_ConnectEvent112" (ConnectEvent1 of client 12).

#include <cstdint>

namespace zel {

enum class ClientObject {
  kInputQueue,      // "ZEL_InputQ%2.2d": received messages for the client
  kSendOkEvent,     // "ZEL_SendOkEvent%2.2d": a message arrived for a blocked reader
  kReadOkEvent,     // "ZEL_ReadOkEvent%2.2d": a blocking send was transmitted
  kCommandOkEvent,  // "ZEL_CommandOkEvent%2.2d": a request was handled / reply arrived
  kConnectEvent1,   // "ZEL_ConnectEvent1%2.2d": the adapter link changed state
  kConnectEvent2,   // "ZEL_ConnectEvent2%2.2d": the client acknowledged a link change
};

struct ObjectName {
  char text[44];
  const char* c_str() const { return text; }
};

// The name of `object` for `clientIndex`.
ObjectName ClientObjectName(ClientObject object, int clientIndex);

}  // namespace zel
