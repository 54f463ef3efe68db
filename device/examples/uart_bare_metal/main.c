/* A bare-metal firmware on a UART: three streams at their own rates, and
 * answers to commands from the host. Built for the Cortex-M3 board that
 * `qemu-system-arm -M mps2-an385` emulates (CMSDK APB UART0, SysTick), and
 * run by the project's tests; the board-specific lines are marked BOARD.
 *
 * Streams (payloads from pattern(), which the host recomputes):
 *   1: 16 bytes every 2 ms
 *   2: 8 to 64 bytes every 5 ms
 *   3: 1009 to 1024 bytes (near the largest, MAX_PAYLOAD) every 20 ms
 * Commands, each answered on its own stream with the request's seq:
 *   100 echo:   the payload reversed, each byte plus one
 *   101 rate:   [stream, period_ms low, high] sets a stream's period (0
 *               stops it); answers [stream, low, high, 1] (0: no such stream)
 *   102 status: the counters, little-endian u32: for streams 1..3 the frames
 *               made and the frames dropped, then frames received, damaged
 *               and oversized segments, commands unknown
 *   other:      answered on stream 199 with the unknown stream id (u32)
 *
 * Nothing is sent until the host's first byte arrives (a Reader writes a
 * zero byte when it opens the device): bytes sent before the host listens
 * are lost. The UART has no flow control to the host, so frames wait in a
 * transmit ring; a frame that does not fit in it is not made but counted
 * as dropped (its sequence number is used, so the host sees the gap). */
#include <stdint.h>

#include "creader_device.h"

/* ---- BOARD: registers --------------------------------------------------- */
#define REG(addr) (*(volatile uint32_t *)(addr))
#define UART_DATA REG(0x40004000u)
#define UART_STATE REG(0x40004004u) /* bit 0 TX full, bit 1 RX full */
#define UART_CTRL REG(0x40004008u)  /* bit 0 TX enable, bit 1 RX enable */
#define UART_BAUDDIV REG(0x40004010u)
#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)
#define SCB_ICSR REG(0xE000ED04u)
#define ICSR_PENDSTSET (1u << 26)
#define CPU_HZ 25000000u
#define TICKS_PER_MS (CPU_HZ / 1000u)

enum {
  STREAMS = 4, /* ids 0..3; 1..3 are used */
  MAX_PAYLOAD = 1024,
  MAX_COMMAND = 1024,
  TX_RING = 8192,
  ECHO = 100,
  RATE = 101,
  STATUS = 102,
  UNKNOWN = 199
};

/* ---- Time ------------------------------------------------------------------ */

static volatile uint32_t g_ms; /* SysTick interrupts since start */

void SysTick_Handler(void) { ++g_ms; }

/* The clock hook: nanoseconds since start, from the millisecond count and
 * the SysTick counter within the millisecond. A reload whose interrupt is
 * still pending (SysTick wrapped, handler not yet run) counts as the next
 * millisecond, or the time would step back. */
static int64_t clock_ns(void *ctx) {
  uint32_t before, ms, ticks;
  (void)ctx;
  do { /* again if the handler ran meanwhile */
    before = g_ms;
    ms = before;
    ticks = SYST_CVR;
    if ((SCB_ICSR & ICSR_PENDSTSET) != 0) {
      ++ms;
      ticks = SYST_CVR; /* after the reload, whenever the first read was */
    }
  } while (g_ms != before);
  ticks = TICKS_PER_MS - 1u - ticks;
  return (int64_t)ms * 1000000 + (int64_t)ticks * (1000000000 / CPU_HZ);
}

/* ---- Transmit ring, drained into the UART ------------------------------- */

typedef struct ring {
  uint8_t bytes[TX_RING];
  uint32_t head; /* next byte to send */
  uint32_t tail; /* next free place */
} ring;

static uint32_t ring_used(const ring *r) { return r->tail - r->head; }
static uint32_t ring_free(const ring *r) { return TX_RING - ring_used(r); }

/* The encoder's write callback: takes the bytes when they fit. */
static int ring_write(void *ctx, const uint8_t *data, size_t n) {
  ring *r = (ring *)ctx;
  size_t i;
  if (n > ring_free(r)) return 0;
  for (i = 0; i < n; ++i) r->bytes[(r->tail + i) % TX_RING] = data[i];
  r->tail += (uint32_t)n;
  return 1;
}

/* BOARD: moves up to `budget` bytes into the UART while it takes them
 * (a bounded share of each pass, so that frames are made on time). */
static void ring_drain(ring *r, uint32_t budget) {
  while (budget-- != 0 && ring_used(r) != 0 && (UART_STATE & 1u) == 0) {
    UART_DATA = r->bytes[r->head % TX_RING];
    ++r->head;
  }
}

/* ---- The application --------------------------------------------------- */

typedef struct app {
  ring tx;
  crd_encoder encoder;
  crd_decoder decoder;
  crd_stamper stamper;
  uint32_t next_seq[STREAMS];
  uint32_t period_ms[STREAMS];
  uint32_t due_ms[STREAMS];
  uint32_t made[STREAMS];
  uint32_t dropped[STREAMS];
  uint32_t unknown_commands;
  uint32_t last_rx_ms;
  uint8_t rx_frame[CRD_FRAME_MAX(MAX_COMMAND)];
  uint8_t payload[MAX_PAYLOAD];
} app;

static app g_app; /* in .bss: the firmware's one instance */

/* The payload of a stream's frame: xorshift32 bytes seeded by stream and
 * seq, and a length that varies with seq. */
static size_t pattern(uint32_t stream, uint32_t seq, uint8_t *out) {
  uint32_t x = (stream * 0x9E3779B1u) ^ ((seq + 1u) * 0x85EBCA6Bu);
  size_t n, i;
  switch (stream) {
    case 1: n = 16; break;
    case 2: n = 8 + seq % 57u; break;
    default: n = MAX_PAYLOAD - seq % 16u; break;
  }
  if (x == 0) x = 1;
  for (i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = (uint8_t)(x >> 24);
  }
  return n;
}

/* Queues one message when its largest wire form fits; 0 when it does not. */
static int send(app *a, const crd_message *m) {
  if (ring_free(&a->tx) < CRD_WIRE_MAX(m->payload_len)) return 0;
  return crd_encoder_send(&a->encoder, m);
}

static void make_frame(app *a, uint32_t stream) {
  crd_message m;
  m.stream_id = stream;
  crd_stamp(&a->stamper, &m);
  m.payload = a->payload;
  m.payload_len = pattern(stream, m.seq, a->payload);
  ++a->made[stream];
  if (!send(a, &m)) ++a->dropped[stream];
}

static void put_u32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

/* The decoder's callback: one command from the host. The main loop reads
 * a byte only when the ring has room for the largest answer, so send()
 * cannot fail here. */
static void on_command(void *ctx, const crd_message *cmd) {
  app *a = (app *)ctx;
  crd_message r;
  size_t i, n = 0;
  r.stream_id = cmd->stream_id;
  r.seq = cmd->seq;
  crd_set_ts_ns(&r, clock_ns(0));
  switch (cmd->stream_id) {
    case ECHO:
      for (i = 0; i < cmd->payload_len; ++i) {
        a->payload[i] = (uint8_t)(cmd->payload[cmd->payload_len - 1 - i] + 1);
      }
      n = cmd->payload_len;
      break;
    case RATE: {
      const int ok = cmd->payload_len == 3 && cmd->payload[0] >= 1 &&
                     cmd->payload[0] < STREAMS;
      for (i = 0; i < 3; ++i) {
        a->payload[i] = i < cmd->payload_len ? cmd->payload[i] : 0;
      }
      a->payload[3] = (uint8_t)ok;
      if (ok) {
        const uint32_t s = cmd->payload[0];
        a->period_ms[s] = (uint32_t)cmd->payload[1] | (uint32_t)cmd->payload[2] << 8;
        a->due_ms[s] = g_ms + a->period_ms[s];
      }
      n = 4;
      break;
    }
    case STATUS:
      for (i = 1; i < STREAMS; ++i) {
        put_u32(a->payload + n, a->made[i]);
        put_u32(a->payload + n + 4, a->dropped[i]);
        n += 8;
      }
      put_u32(a->payload + n, a->decoder.frames);
      put_u32(a->payload + n + 4, crd_decoder_damaged(&a->decoder));
      put_u32(a->payload + n + 8, a->decoder.dropped[CRD_DROP_OVERSIZED]);
      put_u32(a->payload + n + 12, a->unknown_commands);
      n += 16;
      break;
    default:
      ++a->unknown_commands;
      r.stream_id = UNKNOWN;
      put_u32(a->payload, cmd->stream_id);
      n = 4;
      break;
  }
  r.payload = a->payload;
  r.payload_len = n;
  send(a, &r);
}

int main(void) {
  app *a = &g_app;
  uint32_t s;

  /* BOARD: UART on, SysTick every millisecond from the CPU clock. */
  UART_BAUDDIV = 16;
  UART_CTRL = 3;
  SYST_RVR = TICKS_PER_MS - 1u;
  SYST_CVR = 0;
  SYST_CSR = 7;

  crd_encoder_init(&a->encoder, ring_write, &a->tx);
  crd_decoder_init(&a->decoder, a->rx_frame, sizeof a->rx_frame, on_command,
                   0, a);
  crd_stamper_init(&a->stamper, a->next_seq, STREAMS, clock_ns, 0);
  a->period_ms[1] = 2;
  a->period_ms[2] = 5;
  a->period_ms[3] = 20;

  while ((UART_STATE & 2u) == 0) {
  } /* the host's first byte */
  for (s = 1; s < STREAMS; ++s) a->due_ms[s] = g_ms;

  for (;;) {
    /* 1. Make the frames that are due (a late stream catches up at most
     *    one frame per pass). */
    const uint32_t now = g_ms;
    for (s = 1; s < STREAMS; ++s) {
      if (a->period_ms[s] != 0 && (int32_t)(now - a->due_ms[s]) >= 0) {
        make_frame(a, s);
        a->due_ms[s] += a->period_ms[s];
        if ((int32_t)(now - a->due_ms[s]) > 100) a->due_ms[s] = now;
      }
    }
    /* 2. Send what the UART takes. */
    ring_drain(&a->tx, 256);
    /* 3. Read commands while an answer would fit. */
    while ((UART_STATE & 2u) != 0 &&
           ring_free(&a->tx) >= CRD_WIRE_MAX(MAX_COMMAND)) {
      crd_decoder_byte(&a->decoder, (uint8_t)UART_DATA);
      a->last_rx_ms = now;
    }
    /* 4. Idle: sleep until the next SysTick. Not while bytes wait to go
     *    out, nor for a few milliseconds after a received byte, since the
     *    UART raises no interrupt for the next one. */
    if (ring_used(&a->tx) == 0 && (uint32_t)(now - a->last_rx_ms) > 2u) {
      __asm__ volatile("wfi");
    }
  }
}
