/* creader_device: the device side of the creader frame stream, in C99.
 *
 * No heap, no global or static mutable state, nothing beyond memcpy and
 * memset: every buffer and every state lives where the caller puts it, so
 * the functions are reentrant and each object may be used from one context
 * at a time (a decoder from its UART interrupt, an encoder from the main
 * loop, ...).
 *
 * Byte stream. Each message travels as one frame, COBS-encoded (so it holds
 * no zero byte) and followed by one zero delimiter byte. The frame, before
 * COBS, is n bytes:
 *
 *   offset   size        content
 *   0        1           H: length of the header in bytes
 *   1        H           header, protobuf binary form: 1 stream_id (uint32),
 *                        2 seq (uint32), 3 timestamp { 1 seconds (int64),
 *                        2 nanos (int32) }
 *   1 + H    n - H - 3   payload, opaque, possibly empty
 *   n - 2    2           CRC-16/CCITT-FALSE of bytes 0 .. n - 3, low byte
 *                        first
 *
 * The encoder writes the shortest header (at most CRD_HEADER_MAX bytes,
 * always with the timestamp field); the decoder accepts every valid
 * protobuf form of it, as the host does.
 *
 * Sizes: a message with p payload bytes takes at most CRD_FRAME_MAX(p) frame
 * bytes and CRD_WIRE_MAX(p) bytes on the wire (COBS and delimiter included).
 */
#ifndef CREADER_DEVICE_H_
#define CREADER_DEVICE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CRD_CRC_TABLE selects the CRC-16 form at compile time: 0 (default) is a
 * table-free byte step (a few shifts and XORs per byte, no flash for a
 * table); 1 uses a 256-entry table of 512 bytes in flash, faster per byte.
 * Both give the same CRC. */
#ifndef CRD_CRC_TABLE
#define CRD_CRC_TABLE 0
#endif

/* ---- Sizes ------------------------------------------------------------- */

/* Longest header the encoder writes: 6 bytes for each uint32 field (key and
 * a 5-byte varint), 24 for the timestamp (key, length, 11 bytes for seconds
 * and 11 for negative nanos, which travel sign-extended to 10 bytes). */
#define CRD_HEADER_MAX 36u
/* Length byte, largest header and CRC. */
#define CRD_FRAME_OVERHEAD (1u + CRD_HEADER_MAX + 2u)
/* Largest frame (before COBS) of a message with p payload bytes. */
#define CRD_FRAME_MAX(p) ((size_t)(p) + CRD_FRAME_OVERHEAD)
/* Largest COBS encoding of n bytes: one code byte per 254 data bytes and
 * the first one. */
#define CRD_COBS_MAX(n) ((size_t)(n) + (size_t)(n) / 254u + 1u)
/* Largest wire form (COBS encoding and delimiter) of a message with p
 * payload bytes: what crd_encode needs at most. */
#define CRD_WIRE_MAX(p) (CRD_COBS_MAX(CRD_FRAME_MAX(p)) + 1u)
/* Smallest frame: length byte and CRC. */
#define CRD_FRAME_MIN 3u

/* ---- Messages ---------------------------------------------------------- */

/* One message. The timestamp is protobuf's: seconds and nanos, which the
 * host reads as seconds * 1e9 + nanos; crd_set_ts_ns and crd_ts_ns convert
 * from and to one nanosecond count. */
typedef struct crd_message {
  uint32_t stream_id;
  uint32_t seq;
  int64_t ts_seconds;
  int32_t ts_nanos;
  const uint8_t *payload; /* may be NULL when payload_len == 0 */
  size_t payload_len;
} crd_message;

/* Sets m's timestamp to `ns` nanoseconds as the host splits it: seconds
 * truncated toward zero, nanos with the sign of ns. Exact for every int64. */
void crd_set_ts_ns(crd_message *m, int64_t ns);

/* seconds * 1e9 + nanos, wrapping as two's complement (as the host does)
 * when a peer's timestamp does not fit in 64 bits. */
int64_t crd_ts_ns(const crd_message *m);

/* ---- CRC-16/CCITT-FALSE ------------------------------------------------ */

/* Initial value; the CRC of no bytes. */
#define CRD_CRC_INIT 0xFFFFu

/* The CRC `crc` continued over n bytes at data: crd_crc16(CRD_CRC_INIT, ...)
 * over a whole buffer is its CRC ("123456789" gives 0x29B1).
 * REQUIRES: data points at n readable bytes (may be NULL when n == 0). */
uint16_t crd_crc16(uint16_t crc, const void *data, size_t n);

/* ---- Header ------------------------------------------------------------ */

/* Writes m's header (shortest form, fields 1 and 2 only when non-zero, the
 * timestamp always) to out and returns its size, at most CRD_HEADER_MAX.
 * m->payload is not read.
 * REQUIRES: out has room for CRD_HEADER_MAX bytes. */
size_t crd_header_encode(const crd_message *m, uint8_t *out);

/* Parses n header bytes into m's stream_id, seq and timestamp (fields not
 * present are zero; unknown fields are skipped; repeated fields: the last
 * wins). Returns 1 when the bytes are a valid header, 0 otherwise (m's
 * fields are then unspecified). Leaves m->payload alone. */
int crd_header_decode(const uint8_t *data, size_t n, crd_message *m);

/* ---- Encoding into a buffer ------------------------------------------ */

/* Writes m's wire form (COBS-encoded frame and the zero delimiter) to out
 * and returns its length; returns 0, having written an unspecified part of
 * out, when it needs more than `cap` bytes. CRD_WIRE_MAX(m->payload_len)
 * always suffices.
 * REQUIRES: out does not overlap m->payload. */
size_t crd_encode(const crd_message *m, uint8_t *out, size_t cap);

/* ---- Encoding in pieces to a write callback ---------------------------- */

/* Takes len bytes at data (len >= 1). Returns non-zero when it took them
 * all, 0 when it could not (the frame is then cut short). */
typedef int (*crd_write_fn)(void *ctx, const uint8_t *data, size_t len);

/* Emits one frame at a time through `write`, one COBS group (at most 255
 * bytes) per call, so that the payload can come in pieces and need not be
 * held in RAM whole. Its size is about 270 bytes, mostly the one group of
 * look-ahead COBS needs.
 *
 * Calling protocol, per frame: crd_encoder_begin, then crd_encoder_payload
 * any number of times, then crd_encoder_end; or crd_encoder_send for a
 * whole message. After a refused write, the rest of that frame is not
 * written and crd_encoder_end returns 0; the next frame then starts with a
 * delimiter so that the receiver drops only the cut frame. */
typedef struct crd_encoder {
  crd_write_fn write;
  void *ctx;
  uint16_t crc;
  uint8_t used;        /* data bytes in group[1..] */
  uint8_t after_full;  /* the last group emitted was a full one (code 255) */
  uint8_t failed;      /* a write of this frame was refused */
  uint8_t resync;      /* a cut frame awaits its delimiter */
  uint8_t group[255];  /* code byte, then up to 254 data bytes */
} crd_encoder;

/* Prepares e to write through write(ctx, ...).
 * REQUIRES: write != NULL. */
void crd_encoder_init(crd_encoder *e, crd_write_fn write, void *ctx);

/* Starts a frame with m's header (m->payload is not read). */
void crd_encoder_begin(crd_encoder *e, const crd_message *m);

/* Appends n payload bytes to the frame begun.
 * REQUIRES: a frame is begun; data points at n bytes (NULL when n == 0). */
void crd_encoder_payload(crd_encoder *e, const void *data, size_t n);

/* Ends the frame (CRC, last group, delimiter). Returns 1 when every byte of
 * it was taken by the write callback, 0 otherwise. */
int crd_encoder_end(crd_encoder *e);

/* begin, payload of m's payload, end. */
int crd_encoder_send(crd_encoder *e, const crd_message *m);

/* ---- Decoding ---------------------------------------------------------- */

/* Outcome of one frame (no COBS), in the order crd_decode_frame checks;
 * the same values and names as the host's. */
typedef enum crd_frame_status {
  CRD_FRAME_OK = 0,
  CRD_FRAME_TOO_SHORT = 1,       /* fewer than CRD_FRAME_MIN bytes */
  CRD_HEADER_LEN_OVERFLOW = 2,   /* H leaves no room for header and CRC */
  CRD_CRC_MISMATCH = 3,          /* stored CRC differs from the computed */
  CRD_HEADER_PARSE_ERROR = 4     /* the H header bytes are not a header */
} crd_frame_status;

/* Decodes one frame (COBS removed, no delimiter). On CRD_FRAME_OK sets m's
 * fields, with m->payload pointing into `frame`; otherwise m is
 * unspecified. */
crd_frame_status crd_decode_frame(const uint8_t *frame, size_t n,
                                  crd_message *m);

/* Why the stream decoder dropped a segment. The first five are the
 * host's reasons for a damaged frame (a frame status, or COBS), the last
 * its count of oversized ones. */
typedef enum crd_drop_reason {
  CRD_DROP_COBS = 0,             /* a COBS code points past the delimiter */
  CRD_DROP_FRAME_TOO_SHORT = 1,
  CRD_DROP_HEADER_LEN_OVERFLOW = 2,
  CRD_DROP_CRC_MISMATCH = 3,
  CRD_DROP_HEADER_PARSE_ERROR = 4,
  CRD_DROP_OVERSIZED = 5,        /* the frame outgrew the frame buffer */
  CRD_DROP_REASON_COUNT = 6
} crd_drop_reason;

/* Short static name of a reason ("cobs", "frame_too_short",
 * "header_len_overflow", "crc_mismatch", "header_parse_error",
 * "oversized"; "unknown" otherwise). Never NULL. */
const char *crd_drop_reason_name(int reason);

/* Called with each good frame. m->payload points into the decoder's frame
 * buffer and stays valid until the callback returns. */
typedef void (*crd_frame_fn)(void *ctx, const crd_message *m);
/* Called with each dropped segment's reason (optional). */
typedef void (*crd_drop_fn)(void *ctx, crd_drop_reason reason);

/* A streaming decoder: fed the received bytes in any pieces (one byte from
 * a UART interrupt, a block from DMA or USB), it removes COBS on the fly
 * into one caller-given frame buffer, cuts at each delimiter, checks the
 * frame and calls back. Empty segments (repeated delimiters) are skipped;
 * a damaged or oversized segment costs only itself: decoding starts again
 * after the next delimiter. Counters only grow (they wrap at 2^32).
 *
 * A frame buffer of CRD_FRAME_MAX(p) bytes takes every frame whose payload
 * has at most p bytes (and whose header is in the shortest form, as every
 * encoder writes it). */
typedef struct crd_decoder {
  uint8_t *buf;
  size_t cap;
  size_t len;          /* decoded bytes of the current segment */
  crd_frame_fn on_frame;
  crd_drop_fn on_drop; /* may be NULL */
  void *ctx;
  uint8_t left;        /* data bytes still due in the current COBS group */
  uint8_t zero_after;  /* the current group implies a zero after it */
  uint8_t state;       /* private: between, inside or skipping a segment */
  uint32_t frames;     /* good frames delivered */
  uint32_t dropped[CRD_DROP_REASON_COUNT];
} crd_decoder;

/* Prepares d to decode into buf[0 .. cap), calling on_frame(ctx, ...) and
 * on_drop(ctx, ...) (when not NULL). The decoder keeps buf.
 * REQUIRES: buf points at cap >= CRD_FRAME_MIN writable bytes that outlive
 * d; on_frame != NULL. */
void crd_decoder_init(crd_decoder *d, uint8_t *buf, size_t cap,
                      crd_frame_fn on_frame, crd_drop_fn on_drop, void *ctx);

/* Feeds n received bytes; calls back for every segment they complete,
 * before it returns. The callbacks may not feed d.
 * REQUIRES: data points at n readable bytes (NULL when n == 0). */
void crd_decoder_feed(crd_decoder *d, const uint8_t *data, size_t n);

/* Feeds one byte, the form for a receive interrupt. */
void crd_decoder_byte(crd_decoder *d, uint8_t byte);

/* Damaged segments so far (every reason but CRD_DROP_OVERSIZED): the
 * host's "damaged" count. */
uint32_t crd_decoder_damaged(const crd_decoder *d);

/* ---- Sequence numbers and timestamps ---------------------------------- */

/* The firmware's clock, in nanoseconds on any epoch it likes (time since
 * boot suits); called once per stamped message. */
typedef int64_t (*crd_clock_fn)(void *ctx);

/* Numbers the messages of streams 0 .. count - 1 (each from 0, +1 per
 * message, wrapping at 2^32) in a caller-given table, and stamps them from
 * the caller's clock. */
typedef struct crd_stamper {
  uint32_t *next_seq;
  uint32_t count;
  crd_clock_fn clock; /* NULL: timestamps are 0 */
  void *clock_ctx;
} crd_stamper;

/* Zeroes next_seq[0 .. count) and keeps it.
 * REQUIRES: next_seq points at count writable uint32_t (NULL when 0). */
void crd_stamper_init(crd_stamper *s, uint32_t *next_seq, uint32_t count,
                      crd_clock_fn clock, void *clock_ctx);

/* Sets m->seq to the next number of stream m->stream_id and m's timestamp
 * to the clock's reading. Returns 1, or 0 (m unchanged) when the stream is
 * beyond the table. */
int crd_stamp(crd_stamper *s, crd_message *m);

#ifdef __cplusplus
}
#endif

#endif /* CREADER_DEVICE_H_ */
