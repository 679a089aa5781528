// A delay line between two network namespaces: a TAP device in each ("dly0", 10.78.0.1/24 and
// 10.78.0.2/24, an Ethernet of two hosts, so ARP and multicast work as on the bridge), and this
// process passing every frame from one to the other after a fixed one-way delay (no loss while
// its queue has room, no rate limit). The kernel has no netem; this stands in for it.
//
//     delayline PID_A PID_B ONE_WAY_MS
//
// PID_A and PID_B hold the two namespaces (tools/lab.sh prints them). Needs real root: it enters
// the namespaces with setns. Prints "ready" once both devices are up; runs until killed.
//
// One thread per direction, so that a burst one way does not hold back the ACKs coming the other
// way. Each reads every frame waiting on its device at once, stamps it, and writes out every
// frame whose time has come; the frames wait in a ring of bytes (the delay is the same for all,
// so arrival order is departure order). The devices carry the kernel's virtio header with
// checksum and segmentation offload on, so that a TCP burst crosses as a few 64 KiB frames with
// no checksum computed on either side, as it would between two hosts on a fast link.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/virtio_net.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20  // kernel 6.2 and later; the headers here may be older
#define TUN_F_USO6 0x40
#endif

#define MTU 65000
// Up to 64 KiB of payload per frame with segmentation offload, plus the virtio and Ethernet
// headers.
#define FRAME_MAX (65536 + 256)
// Per direction: what the line holds at most, 1.3 GB/s for 50 ms. A frame that finds it full is
// dropped, as a full router queue would.
#define RING_BYTES (64u << 20)

static const char *const kAddresses[2] = {"10.78.0.1", "10.78.0.2"};

struct record {
  uint64_t due_ns;
  uint32_t len;  // 0: the rest of the ring up to its end is unused, go on at its start
  uint32_t pad;
};

struct direction {
  int in, out;
  uint64_t delay_ns;
  uint8_t *ring;
  size_t head, tail, used;  // bytes: the oldest record at tail, the next one at head
  uint64_t dropped;
};

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void die(const char *what) {
  fprintf(stderr, "delayline: %s: %s\n", what, strerror(errno));
  exit(1);
}

// Opens the TAP device inside the network namespace of `pid` (a device lives where it was
// created), then comes back to our own namespace.
static int open_tap_in(pid_t pid) {
  char path[64];
  int own = open("/proc/self/ns/net", O_RDONLY);
  snprintf(path, sizeof path, "/proc/%d/ns/net", (int)pid);
  int target = open(path, O_RDONLY);
  if (own < 0 || target < 0) die("open namespace");
  if (setns(target, CLONE_NEWNET) != 0) die("setns");
  int fd = open("/dev/net/tun", O_RDWR);
  if (fd < 0) die("open /dev/net/tun");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, IFNAMSIZ, "dly0");
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) die("TUNSETIFF");
  int hdr = sizeof(struct virtio_net_hdr);
  if (ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0) die("TUNSETVNETHDRSZ");
  // What we accept from the kernel: partial checksums and TCP and UDP segments of up to 64 KiB
  // (QUIC sends its packets in such batches), passed to the other side as they are: its kernel
  // takes the same header on write. Older kernels lack the UDP part.
  if (ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6) != 0 &&
      ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0)
    die("TUNSETOFFLOAD");
  if (setns(own, CLONE_NEWNET) != 0) die("setns back");
  close(own);
  close(target);
  return fd;
}

static void configure(pid_t pid, const char *address) {
  char cmd[256];
  snprintf(cmd, sizeof cmd,
           "nsenter --target %d --net sh -ec 'ip addr add %s/24 dev dly0; ip link set dly0 mtu %d multicast on up'",
           (int)pid, address, MTU);
  if (system(cmd) != 0) {
    fprintf(stderr, "delayline: configuring dly0 in %d failed\n", (int)pid);
    exit(1);
  }
}

// Room for a record of `need` bytes at the head, wrapping to the start when the end is too
// near; NULL when the ring is full.
static uint8_t *reserve(struct direction *d, size_t need) {
  if (d->used == 0) d->head = d->tail = 0;
  if (d->head >= d->tail) {
    if (d->used > 0 && d->head == d->tail) return NULL;
    if (RING_BYTES - d->head >= need + sizeof(struct record)) return d->ring + d->head;
    // Too near the end: the wrap marker needs a header's room, which is always kept.
    if (d->tail > need) {
      struct record *wrap = (struct record *)(d->ring + d->head);
      wrap->len = 0;
      d->used += RING_BYTES - d->head;
      d->head = 0;
      return d->ring;
    }
    return NULL;
  }
  return d->tail - d->head > need ? d->ring + d->head : NULL;
}

static void *run(void *arg) {
  struct direction *d = arg;
  struct pollfd pfd = {.fd = d->in, .events = POLLIN};
  for (;;) {
    uint64_t t = now_ns();
    // Out with everything due.
    while (d->used > 0) {
      struct record *r = (struct record *)(d->ring + d->tail);
      if (r->len == 0) {
        d->used -= RING_BYTES - d->tail;
        d->tail = 0;
        continue;
      }
      if (r->due_ns > t) break;
      // A frame the other side refuses is lost, as on a wire.
      if (write(d->out, r + 1, r->len) < 0 && errno == EBADF) die("write");
      size_t step = (sizeof *r + r->len + 7) & ~(size_t)7;
      d->tail += step;
      d->used -= step;
    }
    struct timespec timeout, *tp = NULL;
    if (d->used > 0) {
      struct record *r = (struct record *)(d->ring + d->tail);
      uint64_t wait = r->len == 0 || r->due_ns <= t ? 0 : r->due_ns - t;
      timeout.tv_sec = (time_t)(wait / 1000000000u);
      timeout.tv_nsec = (long)(wait % 1000000000u);
      tp = &timeout;
    }
    int n = ppoll(&pfd, 1, tp, NULL);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("ppoll");
    }
    if (n == 0) continue;
    // In with everything waiting, all stamped with one arrival time.
    uint64_t due = now_ns() + d->delay_ns;
    for (int i = 0; i < 1024; ++i) {
      uint8_t *slot = reserve(d, sizeof(struct record) + FRAME_MAX);
      static _Thread_local uint8_t spill[FRAME_MAX];
      uint8_t *buf = slot ? slot + sizeof(struct record) : spill;
      ssize_t got = read(d->in, buf, FRAME_MAX);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        die("read");
      }
      if (!slot) {
        ++d->dropped;
        continue;
      }
      struct record *r = (struct record *)slot;
      r->due_ns = due;
      r->len = (uint32_t)got;
      size_t step = (sizeof *r + (size_t)got + 7) & ~(size_t)7;
      d->head += step;
      d->used += step;
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: delayline PID_A PID_B ONE_WAY_MS\n");
    return 2;
  }
  pid_t pids[2] = {(pid_t)atoi(argv[1]), (pid_t)atoi(argv[2])};
  uint64_t delay_ns = (uint64_t)(atof(argv[3]) * 1e6);
  // Wake-ups on time to a few microseconds rather than the default 50 µs of timer slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  int fds[2] = {open_tap_in(pids[0]), open_tap_in(pids[1])};
  configure(pids[0], kAddresses[0]);
  configure(pids[1], kAddresses[1]);
  static struct direction dirs[2];
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
    dirs[i].in = fds[i];
    dirs[i].out = fds[1 - i];
    dirs[i].delay_ns = delay_ns;
    dirs[i].ring = malloc(RING_BYTES);
    if (!dirs[i].ring) die("malloc");
  }
  printf("ready\n");
  fflush(stdout);
  for (int i = 0; i < 2; ++i)
    if (pthread_create(&threads[i], NULL, run, &dirs[i]) != 0) die("pthread_create");
  pthread_join(threads[0], NULL);
  return 0;
}
