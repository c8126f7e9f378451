/* The stack's defaults and limits that a host may rely on, each written
 * once: the layers take their defaults from here, and so do the tools, the
 * guide's tables and the Python binding (whose copy a test checks against
 * this file). Plain integer constants, for C and C++. */
#ifndef ORVEX_LIMITS_H
#define ORVEX_LIMITS_H

/* Session layer. */
#define ORVEX_SESSION_PACKET_SIZE 1024    /* default payload bytes of one session data frame (command packet-size) */
#define ORVEX_SESSION_WINDOW 4            /* default packets sent before waiting for their acknowledgements */
#define ORVEX_SESSION_FRAME_OVERHEAD 20   /* header, checksum and end magic around a session payload */
#define ORVEX_SESSION_SWAP_SIZE 51200     /* bytes the session parser holds; one delivery is at most one less */
#define ORVEX_TX_CACHE_SIZE 1048576       /* bytes of queued messages; a longer message is refused */
#define ORVEX_MESSAGE_ID_BITS 13          /* message numbers of the send tag */
#define ORVEX_MESSAGE_ID_MAX 0x1FFFu

/* Physical layer. */
#define ORVEX_PHYSICAL_PACKET_SIZE 244    /* default payload bytes of one physical data frame (command p1-packet-size) */
#define ORVEX_PHYSICAL_MAX_PAYLOAD 255    /* the one length byte's reach */
#define ORVEX_PHYSICAL_FRAME_OVERHEAD 16  /* header, checksum and end magic around a physical payload */
#define ORVEX_PHYSICAL_SWAP_SIZE 20480    /* default bytes the physical parser holds */

#endif
