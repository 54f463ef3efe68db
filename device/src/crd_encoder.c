/* One frame in pieces through a write callback, a COBS group at a time. */
#include <string.h>

#include "creader_device.h"

static void emit(crd_encoder *e, const uint8_t *data, size_t n) {
  if (!e->failed && !e->write(e->ctx, data, n)) e->failed = 1;
}

/* Emits the group held (code byte and e->used data bytes). */
static void emit_group(crd_encoder *e) {
  e->group[0] = (uint8_t)(e->used + 1);
  emit(e, e->group, (size_t)e->used + 1);
  e->after_full = e->used == 254;
  e->used = 0;
}

/* Passes frame bytes through COBS (not through the CRC). */
static void put(crd_encoder *e, const uint8_t *p, size_t n) {
  while (n-- != 0) {
    const uint8_t b = *p++;
    if (b == 0) {
      emit_group(e);
      e->after_full = 0; /* this group stood for the zero */
    } else {
      e->group[1 + e->used++] = b;
      if (e->used == 254) emit_group(e);
    }
  }
}

void crd_encoder_init(crd_encoder *e, crd_write_fn write, void *ctx) {
  memset(e, 0, sizeof *e);
  e->write = write;
  e->ctx = ctx;
}

void crd_encoder_begin(crd_encoder *e, const crd_message *m) {
  uint8_t header[1 + CRD_HEADER_MAX];
  const size_t n = 1 + crd_header_encode(m, header + 1);
  e->failed = 0;
  if (e->resync) {
    /* The last frame was cut: end it, so that it costs the receiver only
     * itself. */
    static const uint8_t kDelimiter = 0;
    emit(e, &kDelimiter, 1);
    e->resync = e->failed;
  }
  header[0] = (uint8_t)(n - 1);
  e->used = 0;
  e->after_full = 0;
  e->crc = crd_crc16(CRD_CRC_INIT, header, n);
  put(e, header, n);
}

void crd_encoder_payload(crd_encoder *e, const void *data, size_t n) {
  e->crc = crd_crc16(e->crc, data, n);
  put(e, (const uint8_t *)data, n);
}

int crd_encoder_end(crd_encoder *e) {
  const uint8_t crc[2] = {(uint8_t)(e->crc & 0xFF), (uint8_t)(e->crc >> 8)};
  put(e, crc, 2);
  /* The last group implies no zero; it is left out only when it would be
   * empty right after a full group. */
  if (e->used != 0 || !e->after_full) emit_group(e);
  {
    static const uint8_t kDelimiter = 0;
    emit(e, &kDelimiter, 1);
  }
  e->resync = e->failed;
  return !e->failed;
}

int crd_encoder_send(crd_encoder *e, const crd_message *m) {
  crd_encoder_begin(e, m);
  crd_encoder_payload(e, m->payload, m->payload_len);
  return crd_encoder_end(e);
}
