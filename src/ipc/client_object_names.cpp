/*
 * Builds a client's kernel-object name from a printf pattern chosen by the object kind and the
 * client index.
 */
#include "ipc/client_object_names.h"

#include <cstdio>

namespace zel {

ObjectName ClientObjectName(ClientObject object, int clientIndex) {
  // The input-queue pattern also serves a value outside the enumeration.
  const char* format = "ZEL_InputQ%2.2d";
  switch (object) {
    case ClientObject::kInputQueue:
      format = "ZEL_InputQ%2.2d";
      break;
    case ClientObject::kSendOkEvent:
      format = "ZEL_SendOkEvent%2.2d";
      break;
    case ClientObject::kReadOkEvent:
      format = "ZEL_ReadOkEvent%2.2d";
      break;
    case ClientObject::kCommandOkEvent:
      format = "ZEL_CommandOkEvent%2.2d";
      break;
    case ClientObject::kConnectEvent1:
      format = "ZEL_ConnectEvent1%2.2d";
      break;
    case ClientObject::kConnectEvent2:
      format = "ZEL_ConnectEvent2%2.2d";
      break;
  }
  ObjectName name{};
  // %2.2d pads to at least two digits (3 gives 03, 12 stays 12); snprintf truncates a name longer
  // than 43 characters.
  std::snprintf(name.text, sizeof name.text, format, clientIndex);
  return name;
}

}  // namespace zel
