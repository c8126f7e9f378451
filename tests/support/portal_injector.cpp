/*
 * Looks up the injector in libportal on the first call and returns that same result, even null,
 * afterwards.
 */
#include "portal_injector.h"

#include "os.h"

virt_dev_injector_fn portal_injector()
{
    static const virt_dev_injector_fn fn = [] {
        os_library_t* lib = os_library_open_beside(reinterpret_cast<const void*>(&portal_injector), PORTAL_FILE);
        return reinterpret_cast<virt_dev_injector_fn>(os_library_symbol(lib, "virt_dev_injector"));
    }();
    return fn;
}
