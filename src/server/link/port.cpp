/*
 * Chooses the port class from its name and keeps the name in a fixed buffer that SplitName cuts in
 * place into device name and parameter.
 */
#include "server/link/port.h"

#include <cstring>

namespace zel {

PortKind SelectPortKind(const char* portName) {
  if (portName != nullptr && std::strstr(portName, "LPT") != nullptr) return PortKind::kParallel;
  return PortKind::kSerial;
}

Port::Port(RawFrameSink& sink, const char* portName) : sink_(sink) {
  if (portName == nullptr) return;
  size_t length = 0;
  while (length < kNameBufferSize && portName[length] != '\0') ++length;
  // A name of 20 or more characters leaves nameBuffer_ empty and nameFits_ false; 19 characters
  // fit with the terminator.
  if (length >= kNameBufferSize) return;
  std::memcpy(nameBuffer_, portName, length);
  nameBuffer_[length] = '\0';
  nameFits_ = true;
}

Port::~Port() = default;

const char* Port::SplitName() {
  // strtok-like, without its hidden static state: both tokens end at the next ','.
  char* p = nameBuffer_;
  while (*p == ',') ++p;
  name_ = p;
  while (*p != '\0' && *p != ',') ++p;
  // Without a comma, as in "COM1", name_ is the whole name; "LPT1,0x278,x" gives "LPT1" and
  // "0x278".
  if (*p == '\0') return nullptr;
  *p++ = '\0';
  while (*p == ',') ++p;
  // A trailing comma, as in "LPT1,", still ends name_ at the comma but answers null.
  if (*p == '\0') return nullptr;
  char* parameter = p;
  while (*p != '\0' && *p != ',') ++p;
  *p = '\0';
  return parameter;
}

}  // namespace zel
