#pragma once
// FirmwareDownload: loads adapter firmware from Intel HEX files through a connected SIP
// client (RP1210_Firmware_Download). Both files are checked whole before the adapter is put
// into download mode; then the files are streamed record by record, stepping a progress-bar
// control when one is given. Runs on the caller's thread; one object per download.

#include <cstdint>

#include "api/runtime/client_connect_mgr.h"
#include "api/runtime/firmware_file.h"
#include "platform/window_messages.h"
#include "zel/rp1210a.h"

namespace zel {

// Data of RP1210_Firmware_Download as the application lays it out (offsets 0, 4, 8, 12 in a
// 32-bit process; the pointers are wider in a 64-bit one).
using FirmwareDownloadParams = ZEL_FirmwareDownloadParams;

// Progress-bar control messages sent during a firmware download.
constexpr uint32_t kPbmSetRange = 0x0401;  // lParam = MAKELPARAM(0, 100)
constexpr uint32_t kPbmStepIt = 0x0405;
constexpr uint32_t kPbmSetStep = 0x0404;  // wParam = 10

class FirmwareDownload {
 public:
  explicit FirmwareDownload(ClientConnectMgr& client) : client_(client) {}
  FirmwareDownload(const FirmwareDownload&) = delete;
  FirmwareDownload& operator=(const FirmwareDownload&) = delete;

  // Answers 0, 1 (fewer than 30 records; nothing sent), 221, 305, 306, 307 (also a file that
  // fails the check; nothing sent) or 315.
  int16_t Run(const FirmwareDownloadParams* params);

 private:
  // Streams one checked file record by record (boot-code pieces for type 1, else application
  // pieces), stepping the progress bar `progress` (0 = none). Answers 0, 1, 307 or 315.
  int16_t DownloadFile(int16_t downloadType, const char* fileName, platform::WindowHandle progress);
  // Queues the record in the buffer, again while the command queue is full.
  int16_t SendRecord(int16_t requestCode);

  ClientConnectMgr& client_;
  uint8_t commandBuffer_[kMaxFirmwareRecordSize] = {};
  uint16_t commandLength_ = 0;
};

}  // namespace zel
