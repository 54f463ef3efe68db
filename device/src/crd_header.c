/* The frame header in protobuf binary form: the shortest encoding out, any
 * valid encoding in, with the same acceptance rules as the host's decoder
 * (a header it rejects, this rejects, so both drop the same frames). */
#include "creader_device.h"

/* Field keys: number << 3 | wire type. */
enum {
  kWireVarint = 0,
  kWire64Bit = 1,
  kWireLengthDelimited = 2,
  kWire32Bit = 5,
  kStreamIdKey = 1 << 3 | kWireVarint,
  kSeqKey = 2 << 3 | kWireVarint,
  kTimestampKey = 3 << 3 | kWireLengthDelimited,
  kSecondsKey = 1 << 3 | kWireVarint,
  kNanosKey = 2 << 3 | kWireVarint
};

static uint8_t *put_varint(uint8_t *p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = (uint8_t)(v | 0x80);
    v >>= 7;
  }
  *p++ = (uint8_t)v;
  return p;
}

size_t crd_header_encode(const crd_message *m, uint8_t *out) {
  uint8_t *p = out;
  uint8_t *length;
  if (m->stream_id != 0) {
    *p++ = kStreamIdKey;
    p = put_varint(p, m->stream_id);
  }
  if (m->seq != 0) {
    *p++ = kSeqKey;
    p = put_varint(p, m->seq);
  }
  /* Always present, so a zero timestamp still travels as 1A 00. */
  *p++ = kTimestampKey;
  length = p++;
  if (m->ts_seconds != 0) {
    *p++ = kSecondsKey;
    p = put_varint(p, (uint64_t)m->ts_seconds);
  }
  if (m->ts_nanos != 0) {
    *p++ = kNanosKey;
    /* int32 travels sign-extended to 64 bits. */
    p = put_varint(p, (uint64_t)(int64_t)m->ts_nanos);
  }
  *length = (uint8_t)(p - length - 1);
  return (size_t)(p - out);
}

/* Bytes [p, end) being parsed; p moves past what was read. */
typedef struct reader {
  const uint8_t *p;
  const uint8_t *end;
} reader;

/* A value varint: at most ten bytes, the tenth 0 or 1. */
static int get_varint64(reader *r, uint64_t *value) {
  uint64_t v = 0;
  unsigned i;
  for (i = 0; i < 10; ++i) {
    uint8_t b;
    if (r->p == r->end) return 0;
    b = *r->p++;
    if (i == 9 && (b & 0xFE) != 0) return 0;
    v |= (uint64_t)(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *value = v;
      return 1;
    }
  }
  return 0;
}

/* A key or length varint, read as 32 bits: bits beyond them must be zero,
 * or copies of bit 31 when that is set (a negative int32 written
 * sign-extended); at most ten bytes. */
static int get_varint32(reader *r, uint32_t *value) {
  uint32_t v = 0;
  unsigned i;
  for (i = 0; i < 10; ++i) {
    uint8_t b;
    if (r->p == r->end) return 0;
    b = *r->p++;
    if (i < 4) {
      v |= (uint32_t)(b & 0x7F) << (7 * i);
    } else if (i == 4) {
      if ((b & 0x70) != 0 && (b & 0x78) != 0x78) return 0;
      v |= (uint32_t)(b & 0x0F) << 28;
    } else {
      const uint8_t sign_extension = i < 9 ? 0xFF : 0x01;
      if ((b & 0x7F) != 0 && !((v >> 31) != 0 && b == sign_extension)) {
        return 0;
      }
    }
    if ((b & 0x80) == 0) {
      *value = v;
      return 1;
    }
  }
  return 0;
}

static int skip_bytes(reader *r, uint32_t n) {
  if ((size_t)(r->end - r->p) < n) return 0;
  r->p += n;
  return 1;
}

/* Skips the value of an unknown field of wire type `wire`. */
static int skip_field(reader *r, unsigned wire) {
  uint32_t n;
  switch (wire) {
    case kWireVarint:  /* any length, up to the end of the input */
      while (r->p != r->end) {
        if ((*r->p++ & 0x80) == 0) return 1;
      }
      return 0;
    case kWire64Bit:
      return skip_bytes(r, 8);
    case kWireLengthDelimited:
      return get_varint32(r, &n) && skip_bytes(r, n);
    case kWire32Bit:
      return skip_bytes(r, 4);
    default:  /* groups and undefined types */
      return 0;
  }
}

/* Reads one key: 0 on a fault or on field number 0. */
static int get_key(reader *r, uint32_t *field, unsigned *wire) {
  uint32_t key;
  if (!get_varint32(r, &key)) return 0;
  *field = key >> 3;
  *wire = (unsigned)(key & 7);
  return *field != 0;
}

/* Timestamp fields, merged into m (a repeated timestamp merges). */
static int decode_timestamp(reader *r, crd_message *m) {
  while (r->p != r->end) {
    uint32_t field;
    unsigned wire;
    uint64_t v;
    if (!get_key(r, &field, &wire)) return 0;
    if (field == 1 || field == 2) {
      if (wire != kWireVarint || !get_varint64(r, &v)) return 0;
      if (field == 1) {
        m->ts_seconds = (int64_t)v;
      } else {
        /* int32 takes the low 32 bits of whatever varint came, as the
         * host does (some encoders write negative int32 values without
         * sign extension). */
        const uint32_t low = (uint32_t)v;
        m->ts_nanos = low <= INT32_MAX ? (int32_t)low : -(int32_t)~low - 1;
      }
    } else if (!skip_field(r, wire)) {
      return 0;
    }
  }
  return 1;
}

int crd_header_decode(const uint8_t *data, size_t n, crd_message *m) {
  reader r;
  r.p = data;
  r.end = data + n;
  m->stream_id = 0;
  m->seq = 0;
  m->ts_seconds = 0;
  m->ts_nanos = 0;
  while (r.p != r.end) {
    uint32_t field;
    unsigned wire;
    uint64_t v;
    if (!get_key(&r, &field, &wire)) return 0;
    if (field == 1 || field == 2) {
      if (wire != kWireVarint || !get_varint64(&r, &v) || v > UINT32_MAX) {
        return 0;
      }
      if (field == 1) {
        m->stream_id = (uint32_t)v;
      } else {
        m->seq = (uint32_t)v;
      }
    } else if (field == 3) {
      uint32_t len;
      reader sub;
      if (wire != kWireLengthDelimited || !get_varint32(&r, &len) ||
          (size_t)(r.end - r.p) < len) {
        return 0;
      }
      sub.p = r.p;
      sub.end = r.p + len;
      if (!decode_timestamp(&sub, m)) return 0;
      r.p = sub.end;
    } else if (!skip_field(&r, wire)) {
      return 0;
    }
  }
  return 1;
}
