/* The public headers on their own, compiled at every language standard
 * they support (C99 and later, C++11 and later). */
#include "orvex_host.h"
#include "libfacet.h"
