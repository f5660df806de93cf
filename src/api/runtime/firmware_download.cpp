// The adapter is told to enter download mode, given time to, and asked for its state three
// times between the boot code and the application: it restarts after each stage.

#include "api/runtime/firmware_download.h"

#include <cstring>

#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "ipc/vendor_commands.h"
#include "platform/clock.h"

namespace zel {

namespace {

constexpr int16_t kBootAndApplication = 1;
constexpr int kRecordsPerProgressStep = 10;  // the bar moves in ten steps
constexpr int kMinProgressSteps = 3;         // fewer than 30 records is not a firmware file
constexpr int16_t kTooFewRecords = 1;        // the answer to such a file
constexpr uint8_t kDownloadModeStatus[3] = {0x10, 0x00, 0xF0};
constexpr uint8_t kFlashErrorMark = 0x56;  // 'V': the adapter refused a piece
constexpr uint32_t kDownloadModeSettleMs = 300;
constexpr uint32_t kAfterStreamMs = 1000;

// 0 when the file can be opened, passes the check and has enough records; else 315, 307, 1.
int16_t CheckFirmwareFile(const char* fileName, int* records) {
  FirmwareFile file(fileName);
  if (!file.IsOpen()) return ERR_FIRMWARE_FILE_NOT_FOUND;
  if (!file.Check(records)) return ERR_FIRMWARE_DOWNLOAD;
  if (*records / kRecordsPerProgressStep < kMinProgressSteps) return kTooFewRecords;
  return kOk;
}

}  // namespace

int16_t FirmwareDownload::Run(const FirmwareDownloadParams* params) {
  ClientSlot* slot = client_.Slot();
  ConnectionBlock* block = client_.Block();
  if (slot == nullptr) return ERR_INVALID_CLIENT_ID;
  if (slot->protocolKind != kind::kSip) {
    return ERR_WRONG_DOWNLOAD_PROTOCOL;
  }
  if (params == nullptr) return ERR_FIRMWARE_FILE_NOT_FOUND;
  const bool boot = params->downloadType == kBootAndApplication;
  if (boot) {
    char port[sizeof block->portName + 1] = {};
    std::memcpy(port, block->portName, sizeof block->portName);
    if (std::strstr(port, "COM") == nullptr) return ERR_BOOT_CODE_NEEDS_SERIAL;
  }
  const platform::WindowHandle progress = params->progressWindow;
  if (progress != 0) {
    platform::SendWindowMessage(progress, kPbmSetRange, 0, 100u << 16);
    platform::SendWindowMessage(progress, kPbmSetStep, 10, 0);
  }

  // Every file is checked whole before the adapter is touched: a bad file sends nothing.
  const char* applicationFile = boot ? params->secondFile : params->firstFile;
  int records = 0;
  if (boot) {
    const int16_t result = CheckFirmwareFile(params->firstFile, &records);
    if (result != kOk) return result;
  }
  const int16_t checked = CheckFirmwareFile(applicationFile, &records);
  if (checked != kOk) return checked;

  std::memset(block->downloadStatus, 0xFF, sizeof block->downloadStatus);
  if (client_.Request(vendor_command::kEnterDownloadMode, nullptr, 0, 1, 0) != kOk)
    return ERR_FIRMWARE_DOWNLOAD;
  platform::SleepMs(kDownloadModeSettleMs);
  if (std::memcmp(block->downloadStatus, kDownloadModeStatus, sizeof kDownloadModeStatus) != 0) {
    return ERR_FLASH_DOWNLOAD;
  }

  int16_t result = kOk;
  if (boot) {
    result = DownloadFile(kBootAndApplication, params->firstFile, 0);
  } else {
    const uint8_t start[5] = {0x00, 0x00, 0x00, 0x01, 0xFF};
    std::memcpy(commandBuffer_, start, sizeof start);
    commandLength_ = sizeof start;
    result = client_.Request(vendor_command::kFirmwarePiece, commandBuffer_, commandLength_, 1, 0);
  }
  if (result != kOk) return ERR_FIRMWARE_DOWNLOAD;

  // Three status queries with the adapter's restart time after each.
  commandBuffer_[0] = 0xFF;
  for (uint32_t pause : {1000u, 1000u, 6000u}) {
    std::memset(block->downloadStatus, 0xFF, sizeof block->downloadStatus);
    client_.Request(vendor_command::kStatusQuery, commandBuffer_, 1, 1, 0);
    platform::SleepMs(pause);
  }

  result = DownloadFile(params->downloadType, applicationFile, progress);
  if (block->downloadStatus[0] == kFlashErrorMark) return ERR_FLASH_DOWNLOAD;
  return result;
}

int16_t FirmwareDownload::DownloadFile(int16_t downloadType, const char* fileName,
                                       platform::WindowHandle progress) {
  {
    FirmwareFile file(fileName);
    if (!file.IsOpen()) return ERR_FIRMWARE_FILE_NOT_FOUND;
    int records = 0;
    if (!file.Check(&records)) return ERR_FIRMWARE_DOWNLOAD;
    const int steps = records / kRecordsPerProgressStep;
    if (steps < kMinProgressSteps) return kTooFewRecords;

    const int16_t code = downloadType == kBootAndApplication ? vendor_command::kBootCodePiece
                                                             : vendor_command::kFirmwarePiece;
    int counter = 0;
    for (;;) {
      const FirmwareFile::Next next = file.NextRecord(commandBuffer_, &commandLength_);
      if (next == FirmwareFile::Next::kEnd) break;
      // The file changed since it was checked.
      if (next == FirmwareFile::Next::kBad) return ERR_FIRMWARE_DOWNLOAD;
      if (++counter == steps) {
        if (progress != 0) platform::SendWindowMessage(progress, kPbmStepIt, 0, 0);
        counter = 0;
      }
      if (SendRecord(code) != kOk) return ERR_FIRMWARE_DOWNLOAD;
    }
  }
  // Every record has left the queue before the adapter is given its time.
  while (client_.CommandsQueued()) {
    if (client_.LinkState() == kLinkDown || !client_.CommandQueueOpen()) {
      return ERR_FIRMWARE_DOWNLOAD;
    }
    platform::SleepMs(1);
  }
  platform::SleepMs(kAfterStreamMs);
  return kOk;
}

int16_t FirmwareDownload::SendRecord(int16_t requestCode) {
  for (;;) {
    const int16_t answer = client_.Request(requestCode, commandBuffer_, commandLength_, 0, 0);
    // A full command queue drains as the server takes the records: try again at once.
    if (answer != ERR_COMMAND_QUEUE_FULL || client_.LinkState() == kLinkDown || client_.Closing()) {
      return answer;
    }
    platform::SleepMs(0);
  }
}

}  // namespace zel
