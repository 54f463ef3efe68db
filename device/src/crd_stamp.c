/* Timestamps and per-stream sequence numbers. */
#include "creader_device.h"

#define NS_PER_SECOND 1000000000

void crd_set_ts_ns(crd_message *m, int64_t ns) {
  /* C99 division truncates toward zero, so nanos takes the sign of ns. */
  m->ts_seconds = ns / NS_PER_SECOND;
  m->ts_nanos = (int32_t)(ns - m->ts_seconds * NS_PER_SECOND);
}

int64_t crd_ts_ns(const crd_message *m) {
  /* Unsigned arithmetic: a peer's out-of-range timestamp wraps instead of
   * overflowing. */
  const uint64_t ns = (uint64_t)m->ts_seconds * (uint64_t)NS_PER_SECOND +
                      (uint64_t)(int64_t)m->ts_nanos;
  /* Two's complement back to signed, without implementation-defined
   * conversion of values above INT64_MAX. */
  return ns <= (uint64_t)INT64_MAX ? (int64_t)ns
                                   : -(int64_t)(~ns) - 1;
}

void crd_stamper_init(crd_stamper *s, uint32_t *next_seq, uint32_t count,
                      crd_clock_fn clock, void *clock_ctx) {
  uint32_t i;
  s->next_seq = next_seq;
  s->count = count;
  s->clock = clock;
  s->clock_ctx = clock_ctx;
  for (i = 0; i < count; ++i) next_seq[i] = 0;
}

int crd_stamp(crd_stamper *s, crd_message *m) {
  if (m->stream_id >= s->count) return 0;
  m->seq = s->next_seq[m->stream_id]++;
  crd_set_ts_ns(m, s->clock != 0 ? s->clock(s->clock_ctx) : 0);
  return 1;
}
