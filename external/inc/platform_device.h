/* Device records shared by the channel manager and its device drivers.
 *
 * A device family is a static record of its driver module: up to ten
 * devices and one table of driver operations. The channel manager collects
 * the families from a fixed registry of registration functions, and every
 * device becomes one of its channels. */
#ifndef PLATFORM_DEVICE_H
#define PLATFORM_DEVICE_H

#include "orvex_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of device. */
enum _E_DEVICE_TYPE_ {
    E_TYPE_VIRTUAL = 0,
    E_TYPE_UART = 1,
    E_TYPE_FIRST = 1,
    E_TYPE_USB_HID = 2,
    E_TYPE_USB_CDC = 3,
    E_TYPE_BT = 4,
    E_TYPE_EMU = 5,
    ORVEX_DEVICE_ID_MAX = 6 /* the number of kinds */
};

/* Protocol attribute bits of a device, answered by
 * CMD_CHANNEL_GET_PROTOCOL_ATTR; the session layer reads them. */
enum _E_PROTOCOL_ATTR_ {
    E_INIT = 0,
    E_TX_PURE = 1,
    E_TX_P1 = 2,
    E_TX_P2 = 4,
    E_RX_PURE = 8,
    E_RX_P1 = 22,
    E_RX_P2 = 50
};

/* `handle` of a device that is open and served through its context. */
#define DEVICE_HANDLE_OPEN 0x7FFF

/* Number of devices a family record has room for. */
#define PLATFORM_DEVICE_MAX 10

/* One device. `userdata` is the driver's device context (for the virtual
 * device its VIRT_DEV_HANDLE); the channel manager reads it only while
 * `handle` is DEVICE_HANDLE_OPEN. */
struct device {
    const char* name;
    const int id;  /* becomes the channel's ch_id */
    int dev_type;  /* an _E_DEVICE_TYPE_ */
    u_int32_t protocol_attr;
    int handle;    /* DEVICE_HANDLE_OPEN while open, otherwise 0 */
    u_int32_t timestamp;
    u_int32_t* pwdata;
    void* lockMutex; /* the driver's own mutex, if it keeps one */
    u_int32_t reserve;
    void* userdata;
};

/* Driver operations of one family. `buf` of write is the caller's and valid
 * only during the call; the driver is done with it when write returns.
 * The third argument of set is pointer-sized, as the wParam it comes from. */
typedef struct driver_ops {
    int(ORVEX_CDECL* open)(struct device* dev, unsigned int* in);
    int(ORVEX_CDECL* read)(struct device* dev, void* buf, unsigned int nbyte, unsigned int* out);
    int(ORVEX_CDECL* write)(struct device* dev, const void* buf, unsigned int nbyte, unsigned int* dwData);
    int(ORVEX_CDECL* set)(struct device* dev, const unsigned int id, const uintptr_t dwData);
    int(ORVEX_CDECL* get)(struct device* dev, const unsigned int id, unsigned int* out_dwData);
    int(ORVEX_CDECL* suspend)(struct device* dev, const int state);
    int(ORVEX_CDECL* resume)(struct device* dev);
    int(ORVEX_CDECL* close)(struct device* dev);
} driver_ops;

/* One device family, owned by its driver module as static data. */
typedef struct platform_device {
    const char* familyname;
    const unsigned int num_device;
    struct device dev[PLATFORM_DEVICE_MAX];
    driver_ops* ops;
} platform_device;

/* A family registration function, as listed in the channel manager's
 * registry; null when the family has no devices to offer. */
typedef platform_device*(ORVEX_CDECL* platform_device_reg)(unsigned int* pData_in);

/* ---- The virtual device's two hooks (C calling convention) -------------
 * hook_read: the host calls it with bytes received from its transport;
 * they have been handed up or copied when it returns, so the host may reuse
 * its buffer at once.
 * hook_write: the host's; it gets the bytes to put on the wire. `buf` is
 * valid only during the call: the hook sends or copies it before returning.
 * `dwData` is null for frames the physical layer built, and the session
 * task descriptor when both protocols are skipped. It may be entered from
 * several threads at once. */
typedef int(ORVEX_CDECL* hook_read)(struct device* dev, void* buf, unsigned int nbyte, unsigned int* pwData_out);
typedef int(ORVEX_CDECL* hook_write)(struct device* dev, const void* buf, unsigned int nbyte, unsigned int* dwData);

/* The virtual device's injector, as looked up by name in libportal: it
 * hands out the read hook and installs the host's write hook. */
typedef int(ORVEX_STDCALL* virt_dev_injector_fn)(hook_read* p_pfn_read, hook_write pfn_write);

#ifdef __cplusplus
}
#endif

#if ORVEX_WIN32_ABI
ORVEX_STATIC_ASSERT(sizeof(struct device) == 40, "device record keeps its Win32 layout");
ORVEX_STATIC_ASSERT(sizeof(driver_ops) == 32, "eight 32-bit function pointers");
ORVEX_STATIC_ASSERT(sizeof(platform_device) == 4 + 4 + 10 * 40 + 4, "family record keeps its Win32 layout");
#endif

#endif
