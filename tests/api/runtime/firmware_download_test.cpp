// Firmware download through the server to the simulated adapter: a valid file streamed
// record by record with progress messages, and files that are refused before anything is
// sent to the adapter.

#include "api/runtime/firmware_download.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/runtime/hex_files.h"
#include "api/runtime/runtime_harness.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel {
namespace {

using Bytes = std::vector<uint8_t>;
using test::AdapterServer;
using test::ClientOptions;
using test::LinkedClient;

// Host frames logged by the simulated adapter are classified by their first byte alone, using
// these two codes.
constexpr uint8_t kDownloadModeRequest = 0x0F;
constexpr uint8_t kFirmwarePiece = 0x04;

// The Intel HEX records the adapter was given, in order (frame: code, total, record).
std::vector<Bytes> PiecesSent(const sim::SimAdapter& adapter) {
  std::vector<Bytes> pieces;
  for (const Bytes& frame : adapter.HostFrames()) {
    // Frames of two bytes or fewer carry no record and are skipped; the code and total bytes are
    // dropped from each piece.
    if (frame.size() > 2 && frame[0] == kFirmwarePiece)
      pieces.emplace_back(frame.begin() + 2, frame.end());
  }
  return pieces;
}

bool DownloadModeAsked(const sim::SimAdapter& adapter) {
  for (const Bytes& frame : adapter.HostFrames()) {
    if (!frame.empty() && frame[0] == kDownloadModeRequest) return true;
  }
  return false;
}

class FirmwareDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window must exist before any test calls Params, which passes its handle for progress
    // messages. OnlyASipClientMayDownload shows that a client of another kind is refused, so the
    // fixture connects as kSip.
    ASSERT_TRUE(progress.Create());
    ClientOptions sip;
    sip.kind = kind::kSip;
    ASSERT_EQ(client.Connect(sip), 0);
  }
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = prefix.Path() + "/" + name;
    EXPECT_TRUE(test::WriteFile(path, text));
    return path;
  }
  FirmwareDownloadParams Params(const std::string& path, int16_t type = 0) {
    // The path pointer comes from the caller's string, so that string must outlive the params. The
    // trailing null means no boot-code file is given.
    return FirmwareDownloadParams{type, 0, progress.Handle(), path.c_str(), nullptr};
  }
  std::vector<platform::WindowMessage> ProgressMessages() {
    std::vector<platform::WindowMessage> messages;
    platform::WindowMessage m{};
    while (progress.Read(m, 0)) messages.push_back(m);
    return messages;
  }
  void ExpectNothingSent() {
    EXPECT_FALSE(DownloadModeAsked(server.Sim()));
    EXPECT_TRUE(PiecesSent(server.Sim()).empty());
    // The simulated adapter's frame log lasts for the whole test, so every call also covers all
    // earlier cases in the same test.
    EXPECT_FALSE(server.Sim().Snapshot().downloadMode);
  }

  test::TempPrefix prefix;
  AdapterServer server;
  platform::MessageWindow progress;
  // Members are destroyed in reverse order: the client goes first, then the window and the server,
  // and the temporary directory last.
  LinkedClient client;
};

TEST_F(FirmwareDownloadTest, ValidFileIsStreamedRecordByRecordWithProgress) {
  constexpr int kDataRecords = 40;  // 41 records with the end record: a step every 4
  const std::string path = File("app.hex", test::HexFile(kDataRecords, /*lowerCase=*/true));
  const FirmwareDownloadParams params = Params(path);
  EXPECT_EQ(FirmwareDownload(client.Mgr()).Run(&params), 0);

  // The start record, then every record of the file with exactly its decoded bytes.
  const std::vector<Bytes> pieces = PiecesSent(server.Sim());
  // 42 pieces: the leading record, 40 data records and the end-of-file record.
  ASSERT_EQ(pieces.size(), kDataRecords + 2u);
  // These are the same bytes as the file's end-of-file record: length 0, address 0, type 1 and
  // checksum 0xFF.
  EXPECT_EQ(pieces[0], (Bytes{0x00, 0x00, 0x00, 0x01, 0xFF}));
  // The loop runs to i == 40 inclusive; index 40 is the end-of-file record.
  for (int i = 0; i <= kDataRecords; ++i) {
    EXPECT_EQ(pieces[i + 1], test::HexFileRecordBytes(i, kDataRecords)) << i;
  }
  EXPECT_EQ(server.Sim().Snapshot().firmwareRecords, kDataRecords + 2u);

  const std::vector<platform::WindowMessage> messages = ProgressMessages();
  // 12 messages are SetRange, SetStep and 10 StepIt; 10 steps of 10 fill the range 0 to 100.
  ASSERT_EQ(messages.size(), 12u);
  EXPECT_EQ(messages[0].msg, kPbmSetRange);
  // The low word is the minimum (0) and the high word the maximum (100).
  EXPECT_EQ(messages[0].lParam, 100u << 16);
  EXPECT_EQ(messages[1].msg, kPbmSetStep);
  EXPECT_EQ(messages[1].wParam, 10u);
  for (size_t i = 2; i < messages.size(); ++i) EXPECT_EQ(messages[i].msg, kPbmStepIt);
  EXPECT_EQ(client->RequestTimeout(), platform::kInfinite);
}

TEST_F(FirmwareDownloadTest, FilesThatFailTheCheckAreRefusedBeforeDownloadMode) {
  const std::string full = test::HexFile(40);
  std::string corrupt = full;
  // Each line is 45 characters (43 digits and ':' plus CR LF), so offset 200 falls in record 4
  // (180 to 224). The character before its '\r' at 223 is the last checksum digit, and XOR 0x01
  // flips its low bit.
  corrupt[corrupt.find('\r', 200) - 1] ^= 0x01;  // one record's checksum digit
  struct Case {
    const char* name;
    std::string path;
    int16_t answer;
  };
  // The rfind cut drops the last record, which is the end-of-file record. HexFile(28) gives 28
  // data records plus the end record. The absent path is never written.
  const Case cases[] = {
      {"wrong checksum", File("corrupt.hex", corrupt), 307},
      {"no end-of-file record", File("open.hex", full.substr(0, full.rfind(':'))), 307},
      {"29 records", File("short.hex", test::HexFile(28)), 1},
      {"missing", prefix.Path() + "/absent.hex", 315},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FirmwareDownloadParams params = Params(c.path);
    EXPECT_EQ(FirmwareDownload(client.Mgr()).Run(&params), c.answer);
    ExpectNothingSent();
  }
  // Boot code as well as the application: both files are checked first.
  const std::string good = File("good.hex", test::HexFile(40));
  // The application file is good and only the boot-code file is corrupt; 307 with nothing sent
  // shows the second file is checked before download mode is requested. The progress handle is 0
  // here.
  FirmwareDownloadParams both{1, 0, 0, good.c_str(), cases[0].path.c_str()};
  EXPECT_EQ(FirmwareDownload(client.Mgr()).Run(&both), 307);
  ExpectNothingSent();
}

TEST_F(FirmwareDownloadTest, BootCodeNeedsASerialPort) {
  const std::string good = File("good.hex", test::HexFile(40));
  // Run reads the port name from the client's connection block. COM1 is written back after the
  // call, so the block is left with a COM port name.
  std::strcpy(client->Block()->portName, "LPT1");
  FirmwareDownloadParams boot{1, 0, 0, good.c_str(), good.c_str()};
  EXPECT_EQ(FirmwareDownload(client.Mgr()).Run(&boot), 221);
  std::strcpy(client->Block()->portName, "COM1");
  ExpectNothingSent();
}

TEST(FirmwareDownload, OnlyASipClientMayDownload) {
  test::TempPrefix prefix;
  AdapterServer server;
  LinkedClient j1708;
  // This client connects with the default options rather than as kSip, and it has no progress
  // window (handle 0).
  ASSERT_EQ(j1708.Connect(), 0);
  const std::string good = prefix.Path() + "/good.hex";
  ASSERT_TRUE(test::WriteFile(good, test::HexFile(40)));
  const FirmwareDownloadParams params{0, 0, 0, good.c_str(), nullptr};
  EXPECT_EQ(FirmwareDownload(j1708.Mgr()).Run(&params), 305);
  EXPECT_TRUE(PiecesSent(server.Sim()).empty());
}

}  // namespace
}  // namespace zel
