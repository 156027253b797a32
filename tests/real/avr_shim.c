/*
 * Preloaded into avrdude (LD_PRELOAD) when it uploads to a simulated board (sim_uno). A pty has
 * no modem lines, so the calls that read or set them (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC)
 * fail there, and avrdude prints errors that a real board never causes. On a pty slave this
 * shim answers them as a serial port would: it keeps the lines' state per port (DTR and RTS up
 * after opening, carrier, DSR and CTS always up) and sends each DTR change to the board, which
 * resets when DTR rises, as an Uno does. Every other call, and these calls on anything that is
 * not a pty, go to the C library unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "sim_uno_link.h"

typedef int (*ioctl_fn)(int, unsigned long, ...);

/* Modem lines per pty, by device number. A few ports are plenty for one avrdude. */
static struct {
  dev_t dev;
  int lines;
} ports[8];

static int* lines_of(dev_t dev) {
  for (size_t i = 0; i < sizeof ports / sizeof ports[0]; i++) {
    if (ports[i].dev == dev) return &ports[i].lines;
    if (ports[i].dev == 0) {
      ports[i].dev = dev;
      ports[i].lines = TIOCM_DTR | TIOCM_RTS;
      return &ports[i].lines;
    }
  }
  return NULL;
}

/* The pty slave's path ("/dev/pts/N") when fd is one, else an empty string. */
static void pts_path(int fd, char* out, size_t size) {
  char link[64];
  out[0] = 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n <= 0 || strncmp(out, "/dev/pts/", 9) != 0) {
    out[0] = 0;
    return;
  }
  out[n] = 0;
}

static void tell_board(const char* pts, int dtr) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  struct sockaddr_un addr;
  socklen_t len = sim_uno_link_address(pts, &addr);
  char msg = dtr ? SIM_UNO_DTR_ON : SIM_UNO_DTR_OFF;
  /* A port with no simulated board behind it has no one to tell; that is fine. */
  sendto(s, &msg, 1, MSG_DONTWAIT, (struct sockaddr*)&addr, len);
  close(s);
}

int ioctl(int fd, unsigned long request, ...) {
  static ioctl_fn real;
  if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);

  int modem = request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS ||
              request == TIOCMBIC;
  int saved = errno;
  int rc = real(fd, request, arg);
  if (rc == 0 || !modem || errno != ENOTTY) return rc;

  char pts[64];
  struct stat st;
  pts_path(fd, pts, sizeof pts);
  if (!pts[0] || fstat(fd, &st) != 0) {
    errno = ENOTTY;
    return rc;
  }
  int* lines = lines_of(st.st_rdev);
  if (!lines || !arg) {
    errno = ENOTTY;
    return rc;
  }
  int before = *lines;
  int value = *(int*)arg;
  if (request == TIOCMGET) {
    *(int*)arg = *lines | TIOCM_CAR | TIOCM_DSR | TIOCM_CTS;
  } else if (request == TIOCMSET) {
    *lines = value & (TIOCM_DTR | TIOCM_RTS);
  } else if (request == TIOCMBIS) {
    *lines |= value & (TIOCM_DTR | TIOCM_RTS);
  } else {
    *lines &= ~(value & (TIOCM_DTR | TIOCM_RTS));
  }
  if ((before ^ *lines) & TIOCM_DTR) tell_board(pts, (*lines & TIOCM_DTR) != 0);
  errno = saved;
  return 0;
}
