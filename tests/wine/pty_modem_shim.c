/* Test-only LD_PRELOAD library for the Wine tests: modem lines for pseudo-terminals.
 *
 * The end-to-end test under Wine puts the simulated adapter behind a pseudo-terminal mapped
 * as COM1. Linux pseudo-terminals reject the modem-control ioctls, so Wine's
 * GetCommModemStatus, EscapeCommFunction(SETRTS) and WaitCommEvent(EV_RLSD) fail on them.
 * For descriptors of /dev/pts/ this library answers TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC
 * and TIOCGICOUNT itself: CTS and DSR on, RTS and DTR as last set, carrier detect from the
 * file named by ZEL_PTY_CARRIER_FILE (first character '0': off; no file: on). Every other
 * call goes to the C library.
 *
 * Built for the 64-bit and the 32-bit Wine loader alike, it uses no system header: only the
 * compiler's own <stdarg.h>, and declarations of the few C-library functions it calls. The
 * 32-bit C library may name ioctl __ioctl_time64; both names are covered. */

#include <stdarg.h>

typedef long ssize_type;
typedef unsigned long size_type;

extern void* dlsym(void* handle, const char* symbol);
extern ssize_type readlink(const char* path, char* buffer, size_type size);
extern int open(const char* path, int flags, ...);
extern ssize_type read(int fd, void* buffer, size_type count);
extern int close(int fd);
extern char* getenv(const char* name);

#define NEXT_SYMBOL ((void*)-1l) /* RTLD_NEXT */

/* Linux x86 ioctl numbers and modem bits (asm-generic/ioctls.h, termios.h). */
#define TIOCMGET 0x5415ul
#define TIOCMBIS 0x5416ul
#define TIOCMBIC 0x5417ul
#define TIOCMSET 0x5418ul
#define TIOCGICOUNT 0x545Dul
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_CTS 0x020
#define TIOCM_CAR 0x040
#define TIOCM_DSR 0x100

typedef int (*IoctlProc)(int, unsigned long, void*);

static int outputLines = TIOCM_DTR | TIOCM_RTS;
static int lastCarrier = -1;
static int carrierChanges = 0;

static int IsPseudoTerminal(int fd) {
  static const char prefix[] = "/proc/self/fd/";
  char path[32];
  char target[16];
  int n = 0;
  for (; prefix[n] != '\0'; ++n) path[n] = prefix[n];
  char digits[12];
  int d = 0;
  unsigned value = (unsigned)fd;
  do {
    digits[d++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (d > 0) path[n++] = digits[--d];
  path[n] = '\0';
  ssize_type length = readlink(path, target, sizeof target);
  static const char pts[] = "/dev/pts/";
  if (length < (ssize_type)(sizeof pts - 1)) return 0;
  for (int i = 0; pts[i] != '\0'; ++i) {
    if (target[i] != pts[i]) return 0;
  }
  return 1;
}

static int CarrierOn(void) {
  const char* file = getenv("ZEL_PTY_CARRIER_FILE");
  int on = 1;
  if (file != 0 && file[0] != '\0') {
    int fd = open(file, 0 /* O_RDONLY */);
    if (fd >= 0) {
      char c = '1';
      if (read(fd, &c, 1) == 1 && c == '0') on = 0;
      close(fd);
    }
  }
  if (lastCarrier >= 0 && on != lastCarrier) ++carrierChanges;
  lastCarrier = on;
  return on;
}

/* Answers a modem ioctl of a pseudo-terminal; 1 when it did. */
static int Emulate(int fd, unsigned long request, void* arg, int* result) {
  if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC &&
      request != TIOCGICOUNT) {
    return 0;
  }
  if (arg == 0 || !IsPseudoTerminal(fd)) return 0;
  int* bits = (int*)arg;
  switch (request) {
    case TIOCMGET:
      *bits = outputLines | TIOCM_CTS | TIOCM_DSR | (CarrierOn() ? TIOCM_CAR : 0);
      break;
    case TIOCMSET:
      outputLines = *bits & (TIOCM_DTR | TIOCM_RTS);
      break;
    case TIOCMBIS:
      outputLines |= *bits & (TIOCM_DTR | TIOCM_RTS);
      break;
    case TIOCMBIC:
      outputLines &= ~(*bits & (TIOCM_DTR | TIOCM_RTS));
      break;
    default: /* TIOCGICOUNT: struct serial_icounter_struct, 20 ints; dcd is the fourth */
      CarrierOn();
      for (int i = 0; i < 20; ++i) bits[i] = 0;
      bits[3] = carrierChanges;
      break;
  }
  *result = 0;
  return 1;
}

static int Forward(const char* name, int fd, unsigned long request, void* arg) {
  IoctlProc next = (IoctlProc)dlsym(NEXT_SYMBOL, name);
  if (next == 0) next = (IoctlProc)dlsym(NEXT_SYMBOL, "ioctl");
  return next(fd, request, arg);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  int result = 0;
  if (Emulate(fd, request, arg, &result)) return result;
  return Forward("ioctl", fd, request, arg);
}

int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  int result = 0;
  if (Emulate(fd, request, arg, &result)) return result;
  return Forward("__ioctl_time64", fd, request, arg);
}
