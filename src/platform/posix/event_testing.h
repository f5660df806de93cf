#pragma once
// Test seam of the Linux event backend: lets tests run WaitAny through the short-polling path
// that is otherwise taken only on kernels without futex_waitv.

namespace zel::platform::posix {

// true: WaitAny polls as if futex_waitv answered ENOSYS; false: back to detection.
void ForceWaitAnyPolling(bool on);

}  // namespace zel::platform::posix
