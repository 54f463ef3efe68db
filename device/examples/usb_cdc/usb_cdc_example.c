/* A USB CDC-ACM device: frames from the stack's receive callback, a block
 * at a time; answers and telemetry through the stack's write call. */
#include "creader_device.h"
#include "usb_cdc.h"

enum { MAX_PAYLOAD = 512 };

static uint8_t rx_frame[CRD_FRAME_MAX(MAX_PAYLOAD)];
static crd_decoder decoder;
static crd_encoder encoder;
static uint32_t next_seq[4];
static crd_stamper stamper;
static uint32_t frames_not_sent; /* cut by a full USB buffer */

/* The encoder's write callback: a frame that does not fit is cut, counted,
 * and the encoder starts the next one with a delimiter. */
static int cdc_write(void *ctx, const uint8_t *data, size_t n) {
  (void)ctx;
  return usb_cdc_write(data, n) == n;
}

static void on_frame(void *ctx, const crd_message *m) {
  crd_message reply = *m; /* echo on the same stream, same seq */
  (void)ctx;
  if (!crd_encoder_send(&encoder, &reply)) ++frames_not_sent;
}

void usb_cdc_on_receive(const uint8_t *data, size_t n) {
  crd_decoder_feed(&decoder, data, n);
}

void app_init(int64_t (*clock_ns)(void *ctx)) {
  crd_decoder_init(&decoder, rx_frame, sizeof rx_frame, on_frame, 0, 0);
  crd_encoder_init(&encoder, cdc_write, 0);
  crd_stamper_init(&stamper, next_seq, 4, clock_ns, 0);
}

/* Telemetry on stream 1, from the main loop. */
int app_send_telemetry(const uint8_t *payload, size_t n) {
  crd_message m;
  m.stream_id = 1;
  m.payload = payload;
  m.payload_len = n;
  crd_stamp(&stamper, &m);
  if (crd_encoder_send(&encoder, &m)) return 1;
  ++frames_not_sent;
  return 0;
}

uint32_t app_frames_not_sent(void) { return frames_not_sent; }
