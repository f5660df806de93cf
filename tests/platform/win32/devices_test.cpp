// The Windows backend's device access where no device answers: the serial line and the
// parallel-port driver refuse missing devices and things that are not theirs, and a closed
// object answers every call with a failure. (Both work with a device in the end-to-end test.)

#include <gtest/gtest.h>

#include "platform/parallel_driver.h"
#include "platform/serial_line.h"

namespace zel::platform {
namespace {

TEST(DevicesWin32Test, SerialLineRefusesWhatIsNoSerialPort) {
  struct Case {
    const char* name;
    SerialOpenResult expected;
  } cases[] = {
      {"COM199", SerialOpenResult::kNotFound},
      {"", SerialOpenResult::kNotFound},
      {"12345678901234567890", SerialOpenResult::kNotFound},
      {"NUL", SerialOpenResult::kFailed},  // opens, but has no line settings
  };
  for (const Case& c : cases) {
    SerialLine line;
    EXPECT_EQ(line.Open(c.name), c.expected) << c.name;
    EXPECT_FALSE(line.IsOpen()) << c.name;
  }
}

TEST(DevicesWin32Test, ClosedObjectsFailEveryCall) {
  SerialLine line;
  uint32_t value = 0;
  uint8_t buffer[8] = {};
  EXPECT_FALSE(line.Configure(9600, true, false));
  EXPECT_FALSE(line.SetRts(true));
  EXPECT_FALSE(line.ModemStatus(value));
  EXPECT_EQ(line.WaitEvent(0, value), LineIo::kFailed);
  EXPECT_EQ(line.Read(buffer, sizeof buffer, 0, value), LineIo::kFailed);
  EXPECT_EQ(line.Write(buffer, sizeof buffer, value), LineIo::kFailed);
  line.Purge(true, true);
  line.Interrupt();
  line.Close();

  ParallelDriver driver;
  EXPECT_FALSE(driver.Open("\\\\.\\ZEL9")) << "no such driver";
  EXPECT_FALSE(driver.Open(""));
  EXPECT_FALSE(driver.IsOpen());
  EXPECT_FALSE(driver.Control(0xB5F72000u, nullptr, 0, buffer, sizeof buffer, value));
  EXPECT_FALSE(driver.Read(buffer, sizeof buffer, value));
  EXPECT_FALSE(driver.Write(buffer, sizeof buffer, value));
}

}  // namespace
}  // namespace zel::platform
