/* A small host program in C: it starts the simulated device, opens the
 * stack through the host API, sends one message with waiting, takes the
 * device's answer in the data callback, says goodbye and ends.
 *
 *   orvex_example_host DEVICE_PROGRAM [DEVICE_ARGS...]
 *   orvex_example_host orvex sim --echo --
 *
 * The device program is started with its end of a stream pair as its last
 * argument (device_link.h); the simulated device (`orvex sim --echo`)
 * sends message 0x3FD back as its answer and ends when this program closes
 * the stream.
 * Exit code 0 when every step worked, 1 otherwise, 2 on bad arguments. */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "device_link.h"
#include "orvex_host.h"

enum { HELLO_ID = 0x3FD, BYE_ID = 0x3FF, ANSWER_WAIT_MS = 10000, DEVICE_END_WAIT_MS = 10000 };

/* What the data callback saw, for the main thread. */
static atomic_uint _answer_id;
static atomic_uint _answer_bytes;
static atomic_int _answered;

/* The session layer's receive thread calls this; the bytes and the record
 * behind dwData are gone when it returns, so keep copies. A send without
 * waiting is allowed here; a send with waiting never is (it would wait for
 * this very thread). */
static int on_data(const u_int64_t tag, const void* buf, const unsigned int nbytes, uintptr_t dwData)
{
    (void)buf;
    /* A one-packet message comes with its TASK_DESC_T, any other delivery
     * with a data_attribute_t. */
    if (!orvex_delivery_is_one_packet(dwData)) {
        data_attribute_t attribute;
        memcpy(&attribute, (const void*)dwData, sizeof attribute);
        if (tag == 0 && attribute.u32TotalTaskDataSize == 0)
            return 0; /* bytes outside any frame: nothing for this host */
    }
    atomic_store(&_answer_id, utag_id(tag));
    atomic_store(&_answer_bytes, nbytes);
    atomic_store(&_answered, 1);
    return 0;
}

/* Registered, never called by this stack. */
static int on_event(const u_int64_t tag, const unsigned int wparam, const uintptr_t lparam, uintptr_t dwData)
{
    (void)tag, (void)wparam, (void)lparam, (void)dwData;
    return 0;
}

/* The stack's bytes for the wire, from several of its threads at once. */
static int on_write(struct device* dev, const void* buf, unsigned int nbytes, unsigned int* dwData)
{
    (void)dev, (void)dwData;
    return device_link_write(buf, nbytes);
}

/* The link's reader thread: bytes from the wire go to the stack, which has
 * taken them when the call returns. */
static void on_received(const void* buf, unsigned int nbytes)
{
    Orvex_Stub_NotifyReceivedData(NULL, (void*)buf, nbytes, NULL);
}

static int check(const char* step, int ok)
{
    printf("%-44s %s\n", step, ok ? "ok" : "FAILED");
    fflush(stdout);
    return ok;
}

int main(int argc, char** argv)
{
    static const u_int8_t host_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    static const u_int8_t device_mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    static const char hello[4] = {'h', 'i', '!', 0};
    static const char bye[4] = {'b', 'y', 'e', 0};
    if (argc < 2) {
        fprintf(stderr, "usage: %s DEVICE_PROGRAM [DEVICE_ARGS...]\n", argv[0]);
        return 2;
    }
    if (!check("start the simulated device", device_link_start(argc - 1, argv + 1)))
        return 1;

    int ok = check("Orvex_Stub_LibStartup", Orvex_Stub_LibStartup(0) == 1);
    ok = check("Orvex_Stub_RegisterCallback (opens the stack)", Orvex_Stub_RegisterCallback(on_data, on_event) == E_OK) && ok;
    ok = check("Orvex_Stub_SetHookDeviceWrite", Orvex_Stub_SetHookDeviceWrite(on_write) == 1) && ok;
    /* Received bytes are fed only once the read hook is held. */
    ok = ok && check("reader thread", device_link_read(on_received));
    if (ok) {
        printf("channels: %d\n", Orvex_Stub_GetParam(0, CMD_CHANNEL_GET_CHANCNT, 0, 0));

        /* No options: the send waits until the device has acknowledged it. */
        ok = check("send with waiting, delivered", Orvex_Stub_SendData(0, HELLO_ID, hello, sizeof hello, host_mac,
                                                                       device_mac, NULL) == 1);
        for (unsigned waited = 0; !atomic_load(&_answered) && waited < ANSWER_WAIT_MS; waited += 10)
            device_link_sleep_ms(10);
        ok = check("the device's answer", atomic_load(&_answered)) && ok;
        if (atomic_load(&_answered))
            printf("answer: message 0x%03X, %u bytes\n", atomic_load(&_answer_id), atomic_load(&_answer_bytes));

        const SendOption_T wait = {ORVEX_SEND_OPTION_SIZE, 0, 0, 1, 0};
        ok = check("goodbye, delivered", Orvex_Stub_SendData(0, BYE_ID, bye, sizeof bye, host_mac, device_mac,
                                                             &wait) == 1) && ok;
    }

    /* The stack has no close: it stays open until this process ends. */
    Orvex_Stub_LibShutdown();
    device_link_shutdown();
    int device_exit = -1;
    const int ended = device_link_wait(DEVICE_END_WAIT_MS, &device_exit);
    ok = check("the device ended cleanly", ended && device_exit == 0) && ok;
    printf("%s\n", ok ? "example: all steps ok" : "example: FAILED");
    return ok ? 0 : 1;
}
