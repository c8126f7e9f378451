/* The example's transport: a byte link to a device program that this
 * program starts, connected by a stream pair whose far end the device
 * program is given as its last argument ("--orvex-stream=..."). A real host
 * opens its serial port or socket here instead; the rest of the example
 * does not change. One file per platform: device_link_posix.c and
 * device_link_win32.c. */
#ifndef DEVICE_LINK_H
#define DEVICE_LINK_H

/* Called on the link's reader thread with each block that arrived. */
typedef void (*device_link_receive_fn)(const void* buf, unsigned int nbytes);

/* Starts argv[0] (a path, or a name looked for as a shell or the command
 * prompt would) with argv[1..argc-1] and the stream argument. 1, or 0 with
 * the reason on stderr. */
int device_link_start(int argc, char** argv);

/* Starts the reader thread, which hands every block to on_receive until
 * the device ends its side of the stream. 1 or 0. */
int device_link_read(device_link_receive_fn on_receive);

/* Writes the whole block; callers on several threads are serialised.
 * Returns 0, or -1 when the link is gone. */
int device_link_write(const void* buf, unsigned int nbytes);

/* Ends this side's sending direction; the device sees the end of stream. */
void device_link_shutdown(void);

/* Waits up to timeout_ms for the device program to end and stores its exit
 * code; ends it if it is still running then. 1 if it ended by itself. */
int device_link_wait(unsigned int timeout_ms, int* exit_code);

/* Pauses the calling thread. */
void device_link_sleep_ms(unsigned int ms);

#endif
