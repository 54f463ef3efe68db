/* Size probe: a program that uses only the parts PROBE_ENCODE and
 * PROBE_DECODE select, so that the linker keeps only their code; the
 * difference to the empty probe is what they cost in flash. */
#include "creader_device.h"

volatile size_t g_sink;

#if PROBE_DECODE
static void on_frame(void *ctx, const crd_message *m) {
  (void)ctx;
  g_sink = m->payload_len;
}
#endif

static int on_write(void *ctx, const uint8_t *data, size_t n) {
  (void)ctx;
  (void)data;
  g_sink = n;
  return 1;
}

void probe(uint8_t *buf, size_t n) {
#if PROBE_ENCODE
  {
    crd_encoder e;
    crd_message m = {1, 2, 3, 4, 0, 0};
    m.payload = buf;
    m.payload_len = n;
    g_sink = crd_encode(&m, buf + 64, n);
    crd_encoder_init(&e, on_write, 0);
    crd_encoder_send(&e, &m);
  }
#endif
#if PROBE_DECODE
  {
    crd_decoder d;
    crd_decoder_init(&d, buf, 64, on_frame, 0, 0);
    crd_decoder_feed(&d, buf, n);
    crd_decoder_byte(&d, 0);
  }
#endif
  (void)on_write;
  (void)buf;
  (void)n;
}

void _start(void) {
  static uint8_t buf[128];
  probe(buf, g_sink);
  for (;;) {
  }
}

void *memcpy(void *dst, const void *src, size_t n) {
  uint8_t *d = (uint8_t *)dst;
  const uint8_t *s = (const uint8_t *)src;
  while (n-- != 0) *d++ = *s++;
  return dst;
}

void *memset(void *dst, int c, size_t n) {
  uint8_t *d = (uint8_t *)dst;
  while (n-- != 0) *d++ = (uint8_t)c;
  return dst;
}
