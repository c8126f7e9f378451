// liborvex_win32: the host API. It holds no protocol logic: every call maps
// onto one operation of the session layer's table, or onto the virtual
// device's injector in libportal.
#include "hal_p2.h"
#include "orvex_host.h"
#include "os.h"
#include "shared_word.h"

#include <atomic>
#include <cstring>

namespace {

// Guards the libportal handle; it exists from attach to detach.
os_critical_section_t* _api_lock = nullptr;
os_library_t* _portal = nullptr; // under _api_lock

// Published once the stack is open; every later call goes through it.
IO_HANDLE_T* _session = nullptr;
// Set by the first registration, so that no second one re-initialises the
// running stack.
std::atomic<bool> _registration_claimed{false};
// The virtual device's entry for received bytes.
hook_read _read_hook = nullptr;

void api_attach() { _api_lock = os_cs_create(); }

void api_detach()
{
    os_cs_delete(_api_lock);
    _api_lock = nullptr;
}

IO_HANDLE_T* session_table() { return ORVEX_WORD_ACQUIRE(_session); }

}  // namespace

OS_LIBRARY_ENTRY(api_attach, api_detach)

int ORVEX_STDCALL Orvex_Stub_LibStartup(unsigned int)
{
    if (_api_lock == nullptr)
        return 1;
    os_cs_guard guard(_api_lock);
    // A start-up while loaded keeps the handle it has: one reference is held.
    if (_portal == nullptr)
        _portal = os_library_open_sibling(&_portal, ORVEX_PORTAL_FILE);
    return 1;
}

void ORVEX_STDCALL Orvex_Stub_LibShutdown(void)
{
    if (_api_lock == nullptr)
        return;
    os_cs_guard guard(_api_lock);
    if (_portal != nullptr) {
        os_library_close(_portal);
        _portal = nullptr;
    }
}

int ORVEX_STDCALL Orvex_Stub_SetParam(unsigned int, unsigned int cmd, uintptr_t wParam, unsigned int lParam)
{
    IO_HANDLE_T* session = session_table();
    return session == nullptr ? 0 : session->set(0, cmd, wParam, lParam);
}

int ORVEX_STDCALL Orvex_Stub_GetParam(unsigned int, unsigned int cmd, uintptr_t wParam, unsigned int lParam)
{
    IO_HANDLE_T* session = session_table();
    return session == nullptr ? 0 : session->get(0, cmd, wParam, lParam);
}

int ORVEX_STDCALL Orvex_Stub_RegisterCallback(lpfn_data_cb_t lpfn_data_cb, lpfn_event_cb_t lpfn_event_cb)
{
    // Registering again would collect the channel layer's devices a second
    // time and re-create the session layer's locks and events under its
    // running threads: a second registration is refused.
    bool unclaimed = false;
    if (!_registration_claimed.compare_exchange_strong(unclaimed, true))
        return E_ERROR;
    IO_HANDLE_T* table = hal_p2_register(lpfn_data_cb, lpfn_event_cb, 0);
    if (table == nullptr) {
        _registration_claimed = false; // nothing was registered
        return 0;
    }
    // The open starts the stack's threads, which run in this library and
    // the ones below it until the process ends: from here on a host's
    // FreeLibrary or dlclose leaves them loaded.
    os_library_pin(reinterpret_cast<const void*>(&Orvex_Stub_RegisterCallback));
    unsigned int param = 0;
    const int result = table->open(0, &param);
    if (result == E_OK)
        ORVEX_WORD_PUBLISH(_session, table);
    return result;
}

int ORVEX_STDCALL Orvex_Stub_SetHookDeviceWrite(hook_write pfn_write)
{
    if (_api_lock != nullptr) {
        // The handle is read under the lock that guards it.
        os_cs_guard guard(_api_lock);
        auto injector = reinterpret_cast<virt_dev_injector_fn>(os_library_symbol(_portal, "virt_dev_injector"));
        if (injector != nullptr) {
            hook_read read_hook = nullptr;
            injector(&read_hook, pfn_write);
            ORVEX_WORD_PUBLISH(_read_hook, read_hook);
        }
    }
    return ORVEX_WORD_ACQUIRE(_read_hook) != nullptr ? 1 : 0;
}

int ORVEX_STDCALL Orvex_Stub_NotifyReceivedData(struct device* dev, void* buf, unsigned int nbyte,
                                                unsigned int* pwData_out)
{
    hook_read read_hook = ORVEX_WORD_ACQUIRE(_read_hook);
    if (read_hook == nullptr)
        return 0;
    read_hook(dev, buf, nbyte, pwData_out);
    return 1;
}

int ORVEX_STDCALL Orvex_Stub_SendData(unsigned int, unsigned int id, const void* buf, unsigned int nbytes,
                                      const u_int8_t* pLocalMac, const u_int8_t* pDestMac, const SendOption_T* pOption)
{
    IO_HANDLE_T* session = session_table();
    if (session == nullptr)
        return 0;

    const u_int64_t tag = utag_make(os_is_readable(pLocalMac, 6) ? pLocalMac : nullptr, id & UTAG_ID_MASK, 0);

    WriteParam_T param;
    std::memset(&param, 0, sizeof param);
    param.bwait = 1;
    if (os_is_readable(pDestMac, 6))
        std::memcpy(param.uDestMac, pDestMac, 6);
    // The size is read first, then the record is used only if all of it can be read.
    if (os_is_readable(pOption, sizeof pOption->u32Size) &&
        (pOption->u32Size == ORVEX_SEND_OPTION_SIZE || pOption->u32Size == ORVEX_SEND_OPTION_SIZE_EX) &&
        os_is_readable(pOption, pOption->u32Size)) {
        param.bSkipP1Protocol = pOption->u32SkipP1Protocol != 0 ? 1 : 0;
        param.bSkipP2Protocol = pOption->u32SkipP2Protocol != 0 ? 1 : 0;
        param.bwait = pOption->u32Wait != 0 ? 1 : 0;
        param.bEnableFlowControl = 0;
    }

    // A message the session layer refuses outright is not reported as sent;
    // nor is one a send waited for and the peer did not fully acknowledge.
    const int result = session->write(tag, buf, nbytes, reinterpret_cast<unsigned int*>(&param), 0);
    if (result == E_ERROR)
        return 0;
    if (param.bwait && !param.bSkipP2Protocol)
        return session->get(0, CMD_SESSION_GET_SEND_RESULT, 0, 0) == 1 ? 1 : 0;
    return 1;
}
