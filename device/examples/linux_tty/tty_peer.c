/* A Linux program on a tty (a UART, or a USB gadget's ttyGS0): sends
 * `count` frames on stream 1, then waits for one frame from the host and
 * prints it.
 *   tty_peer DEVICE COUNT */
#define _DEFAULT_SOURCE /* cfmakeraw */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "creader_device.h"

static int64_t monotonic_ns(void *ctx) {
  struct timespec ts;
  (void)ctx;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* The encoder's write callback: the whole block, retrying short writes. */
static int write_all(void *ctx, const uint8_t *data, size_t n) {
  const int fd = *(const int *)ctx;
  while (n != 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    data += w;
    n -= (size_t)w;
  }
  return 1;
}

static void on_frame(void *ctx, const crd_message *m) {
  *(int *)ctx = 1;
  printf("stream=%u seq=%u ts_ns=%lld payload=%.*s\n", (unsigned)m->stream_id,
         (unsigned)m->seq, (long long)crd_ts_ns(m), (int)m->payload_len,
         (const char *)m->payload);
}

int main(int argc, char **argv) {
  static uint8_t frame[CRD_FRAME_MAX(1024)];
  struct termios tio;
  uint32_t next_seq[2];
  crd_stamper stamper;
  crd_encoder encoder;
  crd_decoder decoder;
  int fd, got = 0;
  long i, count;
  if (argc != 3) {
    fprintf(stderr, "usage: tty_peer DEVICE COUNT\n");
    return 2;
  }
  count = atol(argv[2]);
  fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0 || tcgetattr(fd, &tio) != 0) {
    perror(argv[1]);
    return 1;
  }
  cfmakeraw(&tio); /* bytes as they are: no echo, no line editing */
  tcsetattr(fd, TCSANOW, &tio);

  crd_stamper_init(&stamper, next_seq, 2, monotonic_ns, 0);
  crd_encoder_init(&encoder, write_all, &fd);
  for (i = 0; i < count; ++i) {
    char text[32];
    crd_message m;
    m.stream_id = 1;
    m.payload_len = (size_t)snprintf(text, sizeof text, "hello %ld", i);
    m.payload = (const uint8_t *)text;
    crd_stamp(&stamper, &m);
    if (!crd_encoder_send(&encoder, &m)) {
      perror("write");
      return 1;
    }
  }

  crd_decoder_init(&decoder, frame, sizeof frame, on_frame, 0, &got);
  while (!got) {
    uint8_t buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      perror("read");
      return 1;
    }
    crd_decoder_feed(&decoder, buf, (size_t)n);
  }
  close(fd);
  return 0;
}
