/* The public header as an MSVC compiler reads it. Each export is assigned
 * to a pointer type spelled __stdcall here, independently of the header's
 * macros, so a header that declared any other convention fails to compile.
 * Linked against the MSVC import library without a C runtime and run, it
 * shows that the library binds the decorated names (_name@N) onto the
 * DLL's bare exports and that the callee pops what the caller pushed.
 * Built with stdcall as the default convention (MSVC /Gz) as well: the
 * header's callback types still say __cdecl, so the write hook below, which
 * a /Gz host must spell __cdecl, is the one the stack calls. With
 * ORVEX_UNSPELLED_CALLBACK a hook written without a convention is given
 * to the header's type; under /Gz that must not compile. */
#include "orvex_host.h"
#include "libfacet.h"

#ifdef ORVEX_UNSPELLED_CALLBACK
static int unspelled_write(struct device* dev, const void* buf, unsigned int nbyte, unsigned int* dwData)
{
    (void)dev, (void)buf, (void)dwData;
    return (int)nbyte;
}
hook_write const unspelled = unspelled_write;
#else

typedef int(__stdcall* startup_t)(unsigned int);
typedef void(__stdcall* shutdown_t)(void);
typedef int(__stdcall* param_t)(unsigned int, unsigned int, uintptr_t, unsigned int);
typedef int(__stdcall* register_t)(lpfn_data_cb_t, lpfn_event_cb_t);
typedef int(__stdcall* write_hook_t)(hook_write);
typedef int(__stdcall* notify_t)(struct device*, void*, unsigned int, unsigned int*);
typedef int(__stdcall* send_t)(unsigned int, unsigned int, const void*, unsigned int, const u_int8_t*,
                               const u_int8_t*, const SendOption_T*);
/* The callbacks, hooks and libfacet stay with the C convention. */
typedef int(__cdecl* data_cb_t)(const u_int64_t, const void*, const unsigned int, uintptr_t);
typedef int(__cdecl* parse_t)(char*, const char*, unsigned);

static startup_t const startup = Orvex_Stub_LibStartup;
static shutdown_t const shutdown = Orvex_Stub_LibShutdown;
static param_t const set_param = Orvex_Stub_SetParam;
static param_t const get_param = Orvex_Stub_GetParam;
static register_t const register_callback = Orvex_Stub_RegisterCallback;
static write_hook_t const set_hook = Orvex_Stub_SetHookDeviceWrite;
static notify_t const notify = Orvex_Stub_NotifyReceivedData;
static send_t const send = Orvex_Stub_SendData;
static Orvex_Stub_SendData_fn const send_by_header_type = Orvex_Stub_SendData;

static int __cdecl on_data(const u_int64_t tag, const void* buf, const unsigned int nbytes, uintptr_t dwData)
{
    (void)tag, (void)buf, (void)nbytes, (void)dwData;
    return 0;
}
static data_cb_t const data_cb = on_data;

static volatile unsigned g_written = 0;
static int __cdecl on_write(struct device* dev, const void* buf, unsigned int nbyte, unsigned int* dwData)
{
    (void)dev, (void)dwData;
    if (nbyte == 3 && ((const unsigned char*)buf)[2] == 0xC3)
        g_written = g_written + 1;
    return (int)nbyte;
}
static hook_write const write_hook = on_write;
static int __cdecl on_event(const u_int64_t tag, const unsigned int wparam, const uintptr_t lparam, uintptr_t dwData)
{
    (void)tag, (void)wparam, (void)lparam, (void)dwData;
    return 0;
}

static parse_t const parse = MultiContentParsing;
static lpfn_data_cb_t const data_cb_by_header_type = on_data;

#ifdef ORVEX_MSVC_RUN
/* The stack's threads keep a process alive after its first thread returns;
 * without a C runtime the program ends itself. */
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

/* The program's entry (no C runtime). Every call before a registration
 * answers 0, LibStartup 1; a wrong convention would leave the stack
 * unbalanced across the eight calls. */
int __cdecl orvex_msvc_entry(void)
{
    unsigned char byte = 0;
    int bad = 0;
    bad |= startup(0) != 1;
    bad |= set_param(0, CMD_SESSION_SET_LOG_OUTPUT_LEVEL, 0, 7) != 0;
    bad |= get_param(0, CMD_CHANNEL_GET_CHANCNT, 0, 0) != 0;
    bad |= set_hook(0) != 0;
    bad |= notify(0, &byte, 1, 0) != 0;
    bad |= send(0, 1, &byte, 1, 0, 0, 0) != 0;
    bad |= send_by_header_type(0, 1, &byte, 1, 0, 0, 0) != 0;
    /* Open, and a send of three bytes without either framing, which the
     * stack hands to the write hook on this thread. */
    bad |= register_callback(on_data, on_event) != E_OK;
    bad |= set_hook(write_hook) != 1;
    {
        const unsigned char bytes[3] = {0xC1, 0xC2, 0xC3};
        SendOption_T raw = {ORVEX_SEND_OPTION_SIZE, 1, 1, 0, 0};
        bad |= send(0, 2, bytes, 3, 0, 0, &raw) != 1;
        bad |= g_written != 1;
    }
    shutdown();
    (void)data_cb, (void)data_cb_by_header_type;
    /* libfacet's C-convention export, through its own import library. */
    char out[MULTI_CONTENT_OUT_SIZE(0)];
    char empty[MULTI_CONTENT_MIN_MESSAGE] = {0};
    bad |= parse(out, empty, sizeof empty) != 0;
    ExitProcess(bad ? 1u : 0u);
    return 1;
}
#ifdef ORVEX_WITH_MAIN
/* Built by a compiler with its C runtime. */
int main(void) { return orvex_msvc_entry(); }
#endif
#endif
#endif
