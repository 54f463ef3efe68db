/* Frames out of a received byte stream: COBS removed on the fly into the
 * caller's frame buffer, each segment checked at its delimiter. */
#include "creader_device.h"

enum {
  kBetween = 0,  /* no byte of the current segment yet */
  kInside = 1,   /* decoding a segment */
  kSkipping = 2  /* dropping an oversized segment up to its delimiter */
};

crd_frame_status crd_decode_frame(const uint8_t *frame, size_t n,
                                  crd_message *m) {
  size_t header_len;
  size_t crc_at;
  if (n < CRD_FRAME_MIN) return CRD_FRAME_TOO_SHORT;
  header_len = frame[0];
  if (n < header_len + CRD_FRAME_MIN) return CRD_HEADER_LEN_OVERFLOW;
  crc_at = n - 2;
  if ((uint16_t)(frame[crc_at] | frame[crc_at + 1] << 8) !=
      crd_crc16(CRD_CRC_INIT, frame, crc_at)) {
    return CRD_CRC_MISMATCH;
  }
  if (!crd_header_decode(frame + 1, header_len, m)) {
    return CRD_HEADER_PARSE_ERROR;
  }
  m->payload = frame + 1 + header_len;
  m->payload_len = crc_at - 1 - header_len;
  return CRD_FRAME_OK;
}

const char *crd_drop_reason_name(int reason) {
  switch (reason) {
    case CRD_DROP_COBS:
      return "cobs";
    case CRD_DROP_FRAME_TOO_SHORT:
      return "frame_too_short";
    case CRD_DROP_HEADER_LEN_OVERFLOW:
      return "header_len_overflow";
    case CRD_DROP_CRC_MISMATCH:
      return "crc_mismatch";
    case CRD_DROP_HEADER_PARSE_ERROR:
      return "header_parse_error";
    case CRD_DROP_OVERSIZED:
      return "oversized";
    default:
      return "unknown";
  }
}

void crd_decoder_init(crd_decoder *d, uint8_t *buf, size_t cap,
                      crd_frame_fn on_frame, crd_drop_fn on_drop, void *ctx) {
  unsigned i;
  d->buf = buf;
  d->cap = cap;
  d->len = 0;
  d->on_frame = on_frame;
  d->on_drop = on_drop;
  d->ctx = ctx;
  d->left = 0;
  d->zero_after = 0;
  d->state = kBetween;
  d->frames = 0;
  for (i = 0; i < CRD_DROP_REASON_COUNT; ++i) d->dropped[i] = 0;
}

static void drop(crd_decoder *d, crd_drop_reason reason) {
  ++d->dropped[reason];
  if (d->on_drop != 0) d->on_drop(d->ctx, reason);
}

/* The delimiter ends the segment: deliver or drop it. */
static void end_segment(crd_decoder *d) {
  if (d->state == kInside) {
    if (d->left != 0) {
      drop(d, CRD_DROP_COBS); /* the last group was cut by the delimiter */
    } else {
      crd_message m;
      const crd_frame_status status = crd_decode_frame(d->buf, d->len, &m);
      if (status == CRD_FRAME_OK) {
        ++d->frames;
        d->on_frame(d->ctx, &m);
      } else {
        drop(d, (crd_drop_reason)status);
      }
    }
  }
  d->state = kBetween;
  d->len = 0;
}

/* Appends one decoded byte; false (having counted the segment) when the
 * frame buffer is full. */
static int append(crd_decoder *d, uint8_t b) {
  if (d->len == d->cap) {
    drop(d, CRD_DROP_OVERSIZED);
    d->state = kSkipping;
    return 0;
  }
  d->buf[d->len++] = b;
  return 1;
}

void crd_decoder_byte(crd_decoder *d, uint8_t b) {
  if (b == 0) {
    end_segment(d);
    return;
  }
  switch (d->state) {
    case kSkipping:
      return;
    case kBetween:
      d->state = kInside;
      break; /* b is the first code byte */
    default:
      if (d->left != 0) {
        --d->left;
        append(d, b);
        return;
      }
      /* b is the next code byte: the group before it stood for a zero
       * unless it was full. */
      if (d->zero_after && !append(d, 0)) return;
      break;
  }
  d->left = (uint8_t)(b - 1);
  d->zero_after = b != 255;
}

void crd_decoder_feed(crd_decoder *d, const uint8_t *data, size_t n) {
  const uint8_t *const end = data + n;
  while (data != end) {
    /* The bytes of a group are copied in one run when they fit. */
    if (d->state == kInside && d->left != 0) {
      size_t run = (size_t)(end - data);
      size_t i;
      if (run > d->left) run = d->left;
      if (run > d->cap - d->len) run = d->cap - d->len;
      for (i = 0; i < run && data[i] != 0; ++i) d->buf[d->len + i] = data[i];
      if (i != 0) {
        d->len += i;
        d->left = (uint8_t)(d->left - i);
        data += i;
        continue;
      }
    }
    crd_decoder_byte(d, *data++);
  }
}

uint32_t crd_decoder_damaged(const crd_decoder *d) {
  uint32_t n = 0;
  unsigned i;
  for (i = 0; i < CRD_DROP_OVERSIZED; ++i) n += d->dropped[i];
  return n;
}
