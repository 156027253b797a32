/*
 * A simulated Arduino Uno: an ATmega328P at 16 MHz on libsimavr, run in real time, with the
 * optiboot bootloader in its boot section and its UART on a pseudo-terminal.
 *
 *   sim_uno [--link PATH] [--no-reset] [--hex SKETCH.hex] [BOOTLOADER.hex]
 *
 * The bootloader defaults to the one the build made (optiboot_uno.hex); --hex puts a sketch in
 * the flash from the start.
 * It prints the port's name (the pty slave, or PATH when --link makes a symlink to it) as its
 * first line on stdout, then runs until SIGTERM or SIGINT, and exits 0.
 *
 * Like a real Uno:
 * - it starts at 0x7e00 (the Uno's fuses put the reset vector in the boot section);
 * - opening the port resets it as an external reset, so the bootloader waits about a second
 *   for an upload before it starts the sketch (a real Uno's DTR line does this through a
 *   capacitor). A pty has no DTR line: the board sees the open as the pty's hang-up flag
 *   clearing, and avr_shim.so tells it about DTR being raised again by a program that toggles
 *   it (avrdude does, 250 ms after opening);
 * - what the sketch prints while no one has the port open is lost.
 * A board with no sketch is held still when the bootloader starts the empty flash, until the
 * next reset, instead of running through erased flash into the bootloader and back until the
 * simulated stack overflows. --no-reset makes a board that never enters the bootloader (its
 * reset line ignored), for tests of an upload that gets no answer.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "avr_uart.h"
#include "sim_avr.h"
#include "sim_hex.h"
#include "sim_irq.h"
#include "sim_regbit.h"

#include "sim_uno_link.h"

#define CPU_HZ 16000000ULL
#define BOOT_START 0x7e00
/* Simulated time run between two looks at the port and the clock: 1 ms. */
#define SLICE_CYCLES (CPU_HZ / 1000)

static volatile sig_atomic_t stopping;

static void on_stop(int sig) {
  (void)sig;
  stopping = 1;
}

struct board {
  avr_t* avr;
  int master;         /* pty master */
  int control;        /* datagram socket for DTR news from avr_shim.so, or -1 */
  int slave_open;     /* someone has the pty slave open */
  int dtr;            /* last DTR level a program set */
  int held;           /* stopped until the next reset */
  int ignore_reset;   /* --no-reset */
  int rx_ready;       /* the UART takes another byte */
  uint8_t in[256];    /* bytes read from the port, not yet given to the UART */
  size_t in_len, in_pos;
};

static void board_reset(struct board* b) {
  if (b->ignore_reset) return;
  avr_reset(b->avr);
  b->avr->pc = BOOT_START;
  /* optiboot waits for an upload only after an external reset. */
  avr_regbit_set(b->avr, b->avr->reset_flags.extrf);
  b->held = 0;
  b->in_len = b->in_pos = 0;
}

static void uart_out(struct avr_irq_t* irq, uint32_t value, void* param) {
  (void)irq;
  struct board* b = param;
  if (!b->slave_open) return; /* nobody listens: the byte is lost, as on a real board */
  uint8_t c = (uint8_t)value;
  /* Non-blocking: a reader that takes nothing loses bytes rather than stopping the board. */
  if (write(b->master, &c, 1) < 0) {
  }
}

static void uart_xon(struct avr_irq_t* irq, uint32_t value, void* param) {
  (void)irq;
  (void)value;
  ((struct board*)param)->rx_ready = 1;
}

static void uart_xoff(struct avr_irq_t* irq, uint32_t value, void* param) {
  (void)irq;
  (void)value;
  ((struct board*)param)->rx_ready = 0;
}

/* The time the board keeps while it sleeps is counted by the pacing in main, not slept here. */
static void no_sleep(avr_t* avr, avr_cycle_count_t how_long) {
  (void)avr;
  (void)how_long;
}

static int load_hex(avr_t* avr, const char* file) {
  ihex_chunk_p chunks = NULL;
  int n = read_ihex_chunks(file, &chunks);
  if (n <= 0) {
    fprintf(stderr, "sim_uno: cannot read %s\n", file);
    return -1;
  }
  for (int i = 0; i < n; i++) {
    if (chunks[i].baseaddr + chunks[i].size > avr->flashend + 1) {
      fprintf(stderr, "sim_uno: %s does not fit the flash\n", file);
      free_ihex_chunks(chunks);
      return -1;
    }
    avr_loadcode(avr, chunks[i].data, chunks[i].size, chunks[i].baseaddr);
  }
  free_ihex_chunks(chunks);
  return 0;
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

/* Follows the port: opened or closed (the pty's hang-up flag), bytes from the reader, DTR news. */
static void watch_port(struct board* b, int timeout_ms) {
  struct pollfd fds[2] = {{b->master, POLLIN, 0}, {b->control, POLLIN, 0}};
  if (poll(fds, b->control >= 0 ? 2 : 1, timeout_ms) < 0) return;
  int open_now = !(fds[0].revents & POLLHUP);
  if (open_now && !b->slave_open) {
    b->slave_open = 1;
    b->dtr = 1; /* opening a serial port raises DTR */
    board_reset(b);
  } else if (!open_now && b->slave_open) {
    b->slave_open = 0;
    b->in_len = b->in_pos = 0;
  }
  if (open_now && (fds[0].revents & POLLIN) && b->in_pos == b->in_len) {
    ssize_t n = read(b->master, b->in, sizeof b->in);
    b->in_pos = 0;
    b->in_len = n > 0 ? (size_t)n : 0;
  }
  if (b->control >= 0 && (fds[1].revents & POLLIN)) {
    char msg[16];
    ssize_t n;
    while ((n = recv(b->control, msg, sizeof msg, MSG_DONTWAIT)) > 0) {
      int dtr = msg[0] == SIM_UNO_DTR_ON;
      if (dtr && !b->dtr) board_reset(b); /* DTR raised: the reset capacitor pulses RESET */
      b->dtr = dtr;
    }
  }
}

static int open_control(const char* pts) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  socklen_t len = sim_uno_link_address(pts, &addr);
  if (bind(fd, (struct sockaddr*)&addr, len) != 0) {
    fprintf(stderr, "sim_uno: no DTR link for %s: %s\n", pts, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int main(int argc, char** argv) {
  const char* link_path = NULL;
  const char* sketch = NULL;
  const char* boot = NULL;
  int ignore_reset = 0;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--link") && i + 1 < argc)
      link_path = argv[++i];
    else if (!strcmp(argv[i], "--hex") && i + 1 < argc)
      sketch = argv[++i];
    else if (!strcmp(argv[i], "--no-reset"))
      ignore_reset = 1;
    else if (argv[i][0] != '-' && !boot)
      boot = argv[i];
    else {
      fprintf(stderr, "usage: sim_uno [--link PATH] [--no-reset] [--hex SKETCH.hex] [BOOT.hex]\n");
      return 2;
    }
  }
#ifdef SIM_UNO_BOOTLOADER
  if (!boot) boot = SIM_UNO_BOOTLOADER;
#endif
  if (!boot) {
    fprintf(stderr, "usage: sim_uno [--link PATH] [--no-reset] [--hex SKETCH.hex] [BOOT.hex]\n");
    return 2;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);

  static struct board b;
  b.avr = avr_make_mcu_by_name("atmega328p");
  if (!b.avr || avr_init(b.avr) != 0) {
    fprintf(stderr, "sim_uno: libsimavr has no atmega328p\n");
    return 1;
  }
  b.avr->frequency = CPU_HZ;
  b.avr->reset_pc = BOOT_START;
  b.avr->sleep = no_sleep;
  b.avr->log = LOG_ERROR;
  if (load_hex(b.avr, boot) != 0 || (sketch && load_hex(b.avr, sketch) != 0)) return 1;

  /* The UART's bytes go to the port only; libsimavr would also print them on stdout. */
  uint32_t flags = 0;
  avr_ioctl(b.avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
  flags &= ~(AVR_UART_FLAG_STDIO | AVR_UART_FLAG_POLL_SLEEP);
  avr_ioctl(b.avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
  avr_irq_register_notify(avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                          uart_out, &b);
  avr_irq_register_notify(avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON),
                          uart_xon, &b);
  avr_irq_register_notify(avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF),
                          uart_xoff, &b);
  b.rx_ready = 1;

  b.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (b.master < 0 || grantpt(b.master) != 0 || unlockpt(b.master) != 0) {
    perror("sim_uno: pty");
    return 1;
  }
  char pts[64];
  if (ptsname_r(b.master, pts, sizeof pts) != 0) {
    perror("sim_uno: ptsname");
    return 1;
  }
  fcntl(b.master, F_SETFL, fcntl(b.master, F_GETFL) | O_NONBLOCK);
  /* A slave never opened shows no hang-up flag on Linux; after one open and close it does, so
   * that the next open can be seen. Raw mode, so that the bytes pass unchanged both ways. */
  int s = open(pts, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    perror("sim_uno: open pty slave");
    return 1;
  }
  struct termios tio;
  if (tcgetattr(s, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(s, TCSANOW, &tio);
  }
  close(s);
  b.control = open_control(pts);
  b.ignore_reset = ignore_reset;

  const char* name = pts;
  if (link_path) {
    unlink(link_path);
    if (symlink(pts, link_path) != 0) {
      fprintf(stderr, "sim_uno: symlink %s: %s\n", link_path, strerror(errno));
      return 1;
    }
    name = link_path;
  }
  printf("%s\n", name);
  fflush(stdout);

  /* Power on: the bootloader sees no external reset and starts the sketch at once. */
  avr_reset(b.avr);
  b.avr->pc = BOOT_START;

  /* Real time: after each slice the board waits until the wall clock has caught up with the
   * simulated time; when it has fallen behind by more than 50 ms (held, or a busy machine) it
   * starts counting afresh instead of racing to catch up. */
  uint64_t start = now_ns();
  uint64_t cycles = 0;
  while (!stopping) {
    if (b.held) {
      watch_port(&b, 5);
      start = now_ns();
      cycles = 0;
      continue;
    }
    avr_cycle_count_t from = b.avr->cycle;
    while (b.avr->cycle - from < SLICE_CYCLES && b.avr->cycle >= from) {
      while (b.rx_ready && b.in_pos < b.in_len)
        avr_raise_irq(avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT),
                      b.in[b.in_pos++]);
      int state = avr_run(b.avr);
      if (state == cpu_Done || state == cpu_Crashed) {
        b.held = 1;
        break;
      }
      /* The bootloader starts an empty flash: hold until the next reset. */
      if (b.avr->pc == 0 && b.avr->flash[0] == 0xff && b.avr->flash[1] == 0xff) {
        b.held = 1;
        break;
      }
    }
    cycles += b.avr->cycle >= from ? b.avr->cycle - from : b.avr->cycle;
    watch_port(&b, 0);
    uint64_t sim = cycles * 1000ULL / (CPU_HZ / 1000000ULL);
    uint64_t wall = now_ns() - start;
    if (sim > wall) {
      struct timespec ts = {(time_t)((sim - wall) / 1000000000ULL),
                            (long)((sim - wall) % 1000000000ULL)};
      nanosleep(&ts, NULL);
    } else if (wall - sim > 50000000ULL) {
      start = now_ns();
      cycles = 0;
    }
  }
  if (link_path) unlink(link_path);
  if (b.control >= 0) close(b.control);
  close(b.master);
  return 0;
}
