/*
 * How avr_shim.so tells a simulated board (sim_uno) that a program changed DTR on its port:
 * one datagram of one byte to an abstract Unix socket named after the pty slave, so that no
 * file is left behind and each board has its own.
 */
#ifndef SIM_UNO_LINK_H
#define SIM_UNO_LINK_H

#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#define SIM_UNO_DTR_ON '1'
#define SIM_UNO_DTR_OFF '0'

/* Fills addr with the board's address for a pty slave such as "/dev/pts/3"; returns its length. */
static inline socklen_t sim_uno_link_address(const char* pts, struct sockaddr_un* addr) {
  static const char prefix[] = "tarnwick-sim-uno:";
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  size_t room = sizeof addr->sun_path - 1;
  size_t n = strlen(pts);
  if (sizeof prefix - 1 + n > room) n = room - (sizeof prefix - 1);
  /* sun_path[0] stays 0: an abstract name. */
  memcpy(addr->sun_path + 1, prefix, sizeof prefix - 1);
  memcpy(addr->sun_path + 1 + sizeof prefix - 1, pts, n);
  return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + sizeof prefix - 1 + n);
}

#endif
