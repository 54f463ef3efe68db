/* Instruction-count probe: cycles_probe MODE SIZE N encodes (MODE encode:
 * crd_encode; encode_cb: the write-callback encoder) or decodes (decode) N
 * frames of SIZE payload bytes. Run under callgrind with N and 2N; the
 * difference over N is the cost of one frame, without start-up. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "creader_device.h"

static size_t g_bytes;
static int count_write(void *ctx, const uint8_t *data, size_t n) {
  (void)ctx;
  (void)data;
  g_bytes += n;
  return 1;
}
static void on_frame(void *ctx, const crd_message *m) {
  (void)ctx;
  g_bytes += m->payload_len;
}

int main(int argc, char **argv) {
  static uint8_t payload[1024], wire[CRD_WIRE_MAX(1024)], frame[CRD_FRAME_MAX(1024)];
  size_t size, n, i, len;
  crd_message m = {7, 0, 1700000000, 123456789, payload, 0};
  if (argc != 4) return 2;
  size = (size_t)atoi(argv[2]);
  n = (size_t)atoi(argv[3]);
  for (i = 0; i < size; ++i) payload[i] = (uint8_t)(i * 37 + 11); /* some zeros */
  m.payload_len = size;
  if (strcmp(argv[1], "encode") == 0) {
    for (i = 0; i < n; ++i) {
      m.seq = (uint32_t)i;
      g_bytes += crd_encode(&m, wire, sizeof wire);
    }
  } else if (strcmp(argv[1], "encode_cb") == 0) {
    crd_encoder e;
    crd_encoder_init(&e, count_write, 0);
    for (i = 0; i < n; ++i) {
      m.seq = (uint32_t)i;
      crd_encoder_send(&e, &m);
    }
  } else {
    crd_decoder d;
    len = crd_encode(&m, wire, sizeof wire);
    crd_decoder_init(&d, frame, sizeof frame, on_frame, 0, 0);
    for (i = 0; i < n; ++i) crd_decoder_feed(&d, wire, len);
    if (d.frames != n) return 1;
  }
  printf("%zu\n", g_bytes);
  return 0;
}
