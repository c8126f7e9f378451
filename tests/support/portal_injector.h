// The virtual device's injector as a host reaches it: libportal opened
// beside the test program, the injector looked up by its bare name.
#pragma once

#include "platform_device.h"

// Null if libportal or the name cannot be found.
virt_dev_injector_fn portal_injector();
