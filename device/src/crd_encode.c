/* One message into a caller's buffer, COBS done in place. */
#include <string.h>

#include "creader_device.h"

/* Encodes the n bytes at out + shift over themselves, starting at out.
 * Safe because at each group's start the write position is at least one
 * byte behind the read position: it starts `shift` behind, a group ended by
 * a zero keeps the distance, and only a full group (254 input bytes)
 * shortens it by one, which 1 + n / 254 allows for. The code byte is
 * written last, where its group began, over input already read. */
static size_t cobs_encode_in_place(uint8_t *out, size_t shift, size_t n) {
  const uint8_t *in = out + shift;
  size_t r = 0;
  size_t w = 0;
  for (;;) {
    /* One group: up to 254 non-zero bytes, ended by a zero or the end. */
    size_t run = 0;
    const size_t code_at = w++;
    /* Copied forward byte by byte: the destination never passes the
     * source, so no byte is overwritten before it is read. */
    while (r + run < n && run < 254 && in[r + run] != 0) {
      out[w + run] = in[r + run];
      ++run;
    }
    w += run;
    r += run;
    out[code_at] = (uint8_t)(run + 1);
    if (run == 254) {
      /* A full group implies no zero; when the input ends here no closing
       * group follows. */
      if (r == n) break;
      continue;
    }
    if (r == n) break; /* the last group implies no zero */
    ++r;               /* the zero this group stands for; when it was the
                        * last byte, an empty group (code 1) ends the input */
  }
  return w;
}

size_t crd_encode(const crd_message *m, uint8_t *out, size_t cap) {
  uint8_t header[CRD_HEADER_MAX];
  const size_t header_len = crd_header_encode(m, header);
  const size_t frame_len = 1 + header_len + m->payload_len + 2;
  const size_t shift = 1 + frame_len / 254;
  uint8_t *frame = out + shift;
  uint16_t crc;
  size_t n;
  if (cap < shift + frame_len + 1) return 0;
  frame[0] = (uint8_t)header_len;
  memcpy(frame + 1, header, header_len);
  if (m->payload_len != 0) {
    memcpy(frame + 1 + header_len, m->payload, m->payload_len);
  }
  crc = crd_crc16(CRD_CRC_INIT, frame, frame_len - 2);
  frame[frame_len - 2] = (uint8_t)(crc & 0xFF);
  frame[frame_len - 1] = (uint8_t)(crc >> 8);
  n = cobs_encode_in_place(out, shift, frame_len);
  out[n++] = 0;
  return n;
}
