/* Batch entry points over the device library for the host tests (loaded
 * with ctypes): one call encodes or decodes a whole batch, so that 10^5
 * frames cost one crossing of the language boundary, not one each.
 *
 * Message records, in and out, all little-endian:
 *   u32 stream_id, u32 seq, i64 seconds, i32 nanos, u32 payload_len, payload
 * Decoder events: one byte 0 then a message record for a good frame, or one
 * byte 1 + crd_drop_reason for a dropped segment. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "creader_device.h"

static uint32_t get_u32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
         (uint32_t)p[3] << 24;
}
static uint64_t get_u64(const uint8_t *p) {
  return (uint64_t)get_u32(p) | (uint64_t)get_u32(p + 4) << 32;
}
static void put_u32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
static void put_u64(uint8_t *p, uint64_t v) {
  put_u32(p, (uint32_t)v);
  put_u32(p + 4, (uint32_t)(v >> 32));
}

enum { kRecordHead = 24 };

static const uint8_t *get_message(const uint8_t *p, crd_message *m) {
  m->stream_id = get_u32(p);
  m->seq = get_u32(p + 4);
  m->ts_seconds = (int64_t)get_u64(p + 8);
  m->ts_nanos = (int32_t)get_u32(p + 16);
  m->payload_len = get_u32(p + 20);
  m->payload = p + kRecordHead;
  return p + kRecordHead + m->payload_len;
}

typedef struct sink {
  uint8_t *out;
  size_t len;
  size_t cap;
  size_t refuse_at; /* refuse the write that would pass this many bytes */
} sink;

static int sink_write(void *ctx, const uint8_t *data, size_t n) {
  sink *s = (sink *)ctx;
  if (s->len + n > s->cap || s->len + n > s->refuse_at) return 0;
  memcpy(s->out + s->len, data, n);
  s->len += n;
  return 1;
}

/* Encodes `count` message records at `in` into out; mode 0 with crd_encode,
 * mode 1 with the write-callback encoder, the payload given in pieces of
 * 1, 2, 3, ... bytes. Returns the bytes written, or 0 when out is too
 * small or an encoder call failed. */
size_t shim_encode(const uint8_t *in, size_t count, int mode, uint8_t *out,
                   size_t cap) {
  size_t w = 0;
  size_t i;
  crd_encoder e;
  sink s;
  s.out = out;
  s.len = 0;
  s.cap = cap;
  s.refuse_at = (size_t)-1;
  crd_encoder_init(&e, sink_write, &s);
  for (i = 0; i < count; ++i) {
    crd_message m;
    in = get_message(in, &m);
    if (mode == 0) {
      const size_t n = crd_encode(&m, out + w, cap - w);
      if (n == 0) return 0;
      w += n;
    } else {
      size_t at = 0;
      size_t piece = 1;
      crd_encoder_begin(&e, &m);
      while (at < m.payload_len) {
        const size_t n = piece < m.payload_len - at ? piece : m.payload_len - at;
        crd_encoder_payload(&e, m.payload + at, n);
        at += n;
        ++piece;
      }
      if (!crd_encoder_end(&e)) return 0;
      w = s.len;
    }
  }
  return w;
}

/* crd_encode of one record into exactly `cap` bytes: its length, or 0. */
size_t shim_encode_into(const uint8_t *in, uint8_t *out, size_t cap) {
  crd_message m;
  get_message(in, &m);
  return crd_encode(&m, out, cap);
}

/* Writes `count` records through a write callback that refuses the write
 * passing byte `refuse_at` of the output; returns the output length and
 * sets ends[i] to crd_encoder_end's result of record i. */
size_t shim_encode_refusing(const uint8_t *in, size_t count, size_t refuse_at,
                            uint8_t *out, size_t cap, int *ends) {
  crd_encoder e;
  sink s;
  size_t i;
  s.out = out;
  s.len = 0;
  s.cap = cap;
  s.refuse_at = refuse_at;
  crd_encoder_init(&e, sink_write, &s);
  for (i = 0; i < count; ++i) {
    crd_message m;
    in = get_message(in, &m);
    ends[i] = crd_encoder_send(&e, &m);
    if (i == 0 && !ends[i]) s.refuse_at = (size_t)-1; /* one refusal */
  }
  return s.len;
}

typedef struct events {
  uint8_t *out;
  size_t len;
  size_t cap;
  int overflow;
} events;

static void on_frame(void *ctx, const crd_message *m) {
  events *e = (events *)ctx;
  const size_t need = 1 + kRecordHead + m->payload_len;
  uint8_t *p;
  if (e->len + need > e->cap) {
    e->overflow = 1;
    return;
  }
  p = e->out + e->len;
  p[0] = 0;
  put_u32(p + 1, m->stream_id);
  put_u32(p + 5, m->seq);
  put_u64(p + 9, (uint64_t)m->ts_seconds);
  put_u32(p + 17, (uint32_t)m->ts_nanos);
  put_u32(p + 21, (uint32_t)m->payload_len);
  if (m->payload_len != 0) memcpy(p + 25, m->payload, m->payload_len);
  e->len += need;
}

static void on_drop(void *ctx, crd_drop_reason reason) {
  events *e = (events *)ctx;
  if (e->len + 1 > e->cap) {
    e->overflow = 1;
    return;
  }
  e->out[e->len++] = (uint8_t)(1 + reason);
}

/* Decodes n stream bytes with a frame buffer of frame_cap bytes, fed
 * `chunk` bytes per call (chunk 1: crd_decoder_byte), writing events to
 * out. counts receives frames, then the dropped count of every reason.
 * Returns the event bytes, or (size_t)-1 when out was too small. */
size_t shim_decode(const uint8_t *in, size_t n, size_t frame_cap, size_t chunk,
                   uint8_t *out, size_t cap, uint32_t *counts) {
  crd_decoder d;
  events e;
  size_t at = 0;
  unsigned i;
  uint8_t *buf = (uint8_t *)malloc(frame_cap);
  if (buf == NULL) return (size_t)-1;
  e.out = out;
  e.len = 0;
  e.cap = cap;
  e.overflow = 0;
  crd_decoder_init(&d, buf, frame_cap, on_frame, on_drop, &e);
  while (at < n) {
    const size_t k = chunk < n - at ? chunk : n - at;
    if (chunk == 1) {
      crd_decoder_byte(&d, in[at]);
    } else {
      crd_decoder_feed(&d, in + at, k);
    }
    at += k;
  }
  free(buf);
  counts[0] = d.frames;
  for (i = 0; i < CRD_DROP_REASON_COUNT; ++i) counts[1 + i] = d.dropped[i];
  return e.overflow ? (size_t)-1 : e.len;
}
