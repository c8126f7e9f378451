// libportal's own copy of the trace facility: the same code with its own
// threshold, and lines without a time stamp.
#define CXX_LOG_WITH_LOCAL_TIME 0
#include "../../libcourier/utils/log.cpp"
