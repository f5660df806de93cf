#include "ipc/client_object_names.h"

#include <cstdio>

namespace zel {

ObjectName ClientObjectName(ClientObject object, int clientIndex) {
  const char* format = "ZEL_InputQ%2.2d";
  switch (object) {
    case ClientObject::InputQueue:
      format = "ZEL_InputQ%2.2d";
      break;
    case ClientObject::SendOkEvent:
      format = "ZEL_SendOkEvent%2.2d";
      break;
    case ClientObject::ReadOkEvent:
      format = "ZEL_ReadOkEvent%2.2d";
      break;
    case ClientObject::CommandOkEvent:
      format = "ZEL_CommandOkEvent%2.2d";
      break;
    case ClientObject::ConnectEvent1:
      format = "ZEL_ConnectEvent1%2.2d";
      break;
    case ClientObject::ConnectEvent2:
      format = "ZEL_ConnectEvent2%2.2d";
      break;
  }
  ObjectName name{};
  std::snprintf(name.text, sizeof name.text, format, clientIndex);
  return name;
}

}  // namespace zel
