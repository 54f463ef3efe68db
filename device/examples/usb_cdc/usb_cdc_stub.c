/* A stand-in for the USB stack, for building and running the example on a
 * host: usb_cdc_write appends to `sent` (refusing past `sent_cap`), and
 * main() plays the host: it hands in a frame in pieces, as USB packets
 * come, and prints what the device wrote, as hex, on standard output. */
#include <stdio.h>
#include <string.h>

#include "creader_device.h"
#include "usb_cdc.h"

void app_init(int64_t (*clock_ns)(void *ctx));
int app_send_telemetry(const uint8_t *payload, size_t n);
uint32_t app_frames_not_sent(void);

static uint8_t sent[4096];
static size_t sent_len;

size_t usb_cdc_write(const uint8_t *data, size_t n) {
  if (n > sizeof sent - sent_len) return 0;
  memcpy(sent + sent_len, data, n);
  sent_len += n;
  return n;
}

static int64_t fixed_clock(void *ctx) {
  (void)ctx;
  return 1500000000;
}

int main(void) {
  static const uint8_t kTelemetry[] = "telemetry";
  uint8_t wire[CRD_WIRE_MAX(64)];
  crd_message m = {9, 4, 0, 0, (const uint8_t *)"ping", 4};
  size_t n, at, i;
  app_init(fixed_clock);
  n = crd_encode(&m, wire, sizeof wire);
  for (at = 0; at < n; at += 3) usb_cdc_on_receive(wire + at, n - at < 3 ? n - at : 3);
  app_send_telemetry(kTelemetry, sizeof kTelemetry - 1);
  for (i = 0; i < sent_len; ++i) printf("%02x", sent[i]);
  printf("\n%u\n", (unsigned)app_frames_not_sent());
  return 0;
}
