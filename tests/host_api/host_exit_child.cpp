// A host program that ends with the stack in a given state, for the exit
// tests: it loads liborvex_win32 by name, brings the stack to the state its
// first argument names, and returns from main.
//   open     started, registered and hooked
//   opening  main returns while another thread is registering
//   sending  open, with a message being sent that nobody acknowledges
//   unloaded open, then the host frees the library it loaded
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "orvex_host.h"
#include "os.h"

namespace {

int ignore_data(const u_int64_t, const void*, const unsigned int, uintptr_t) { return 0; }
int ignore_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }
std::atomic<unsigned> g_written{0};
int count_write(struct device*, const void*, unsigned int nbyte, unsigned int*)
{
    g_written.fetch_add(1);
    return static_cast<int>(nbyte);
}

template <class Fn>
Fn symbol(os_library_t* lib, const char* name)
{
    return reinterpret_cast<Fn>(os_library_symbol(lib, name));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 64;
    os_library_t* lib = os_library_open_sibling(reinterpret_cast<const void*>(&os_library_open), ORVEX_WIN32_FILE);
    auto startup = symbol<Orvex_Stub_LibStartup_fn>(lib, "Orvex_Stub_LibStartup");
    auto reg = symbol<Orvex_Stub_RegisterCallback_fn>(lib, "Orvex_Stub_RegisterCallback");
    auto hook = symbol<Orvex_Stub_SetHookDeviceWrite_fn>(lib, "Orvex_Stub_SetHookDeviceWrite");
    auto send = symbol<Orvex_Stub_SendData_fn>(lib, "Orvex_Stub_SendData");
    auto get = symbol<Orvex_Stub_GetParam_fn>(lib, "Orvex_Stub_GetParam");
    if (startup == nullptr || reg == nullptr || hook == nullptr || send == nullptr || get == nullptr)
        return 70;
    const char* mode = argv[1];
    if (std::strcmp(mode, "opening") == 0) {
        std::atomic<bool> entered{false};
        std::thread([&] {
            startup(0);
            entered = true;
            reg(ignore_data, ignore_event);
        }).detach();
        while (!entered)
            os_yield();
        return 0;
    }
    if (startup(0) != 1 || reg(ignore_data, ignore_event) != E_OK || hook(count_write) != 1)
        return 70;
    if (std::strcmp(mode, "sending") == 0) {
        std::vector<uint8_t> message(64 * 1024, 0x5A);
        SendOption_T option = {ORVEX_SEND_OPTION_SIZE, 0, 0, 0, 0};
        if (send(0, 1, message.data(), static_cast<unsigned>(message.size()), nullptr, nullptr, &option) != 1)
            return 70;
        while (g_written.load() == 0)
            os_yield();
    } else if (std::strcmp(mode, "unloaded") == 0) {
        os_library_close(lib);
        // The stack's threads go on; the library and the ones below it stay.
        if (get(0, CMD_CHANNEL_GET_CHANCNT, 0, 0) != 1)
            return 71;
        const uint8_t byte = 1;
        SendOption_T option = {ORVEX_SEND_OPTION_SIZE, 0, 0, 0, 0};
        if (send(0, 2, &byte, 1, nullptr, nullptr, &option) != 1)
            return 71;
        while (g_written.load() == 0)
            os_yield();
    } else if (std::strcmp(mode, "open") != 0) {
        return 64;
    }
    return 0;
}
