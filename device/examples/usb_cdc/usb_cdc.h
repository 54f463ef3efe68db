/* The two calls of a USB CDC-ACM device stack that the example uses, under
 * generic names: map them to your stack's (for example its "bytes
 * received" callback and its "write and flush" call). */
#ifndef USB_CDC_H_
#define USB_CDC_H_

#include <stddef.h>
#include <stdint.h>

/* Queues n bytes for the host; returns how many it took (0 when its
 * buffer is full or no host is connected). */
size_t usb_cdc_write(const uint8_t *data, size_t n);

/* Called by the stack, in its context, with each block the host sent. */
void usb_cdc_on_receive(const uint8_t *data, size_t n);

#endif /* USB_CDC_H_ */
