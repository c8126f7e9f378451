// The child program of the stream tests. Its first argument picks what it
// does on the stream that its last argument names:
//   echo <code>  sends back every byte until end of stream, then ends with <code>;
//   args         sends back its middle arguments, each followed by a zero byte;
//   hang         reads until end of stream, never answering.
#include <cstdlib>
#include <cstring>

#include "os_process.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 100;
    os_stream_t* stream = os_stream_from_argument(argv[argc - 1]);
    if (stream == nullptr)
        return 101;
    char buf[4096];
    int code = 0;
    if (std::strcmp(argv[1], "echo") == 0 && argc == 4) {
        long n;
        while ((n = os_stream_read(stream, buf, sizeof buf)) > 0) {
            if (os_stream_write(stream, buf, static_cast<size_t>(n)) != 0)
                return 102;
        }
        code = std::atoi(argv[2]);
    } else if (std::strcmp(argv[1], "args") == 0) {
        for (int i = 2; i < argc - 1; ++i)
            os_stream_write(stream, argv[i], std::strlen(argv[i]) + 1);
        while (os_stream_read(stream, buf, sizeof buf) > 0) {
        }
        code = argc - 3;
    } else if (std::strcmp(argv[1], "hang") == 0) {
        while (os_stream_read(stream, buf, sizeof buf) > 0) {
        }
    } else {
        return 103;
    }
    os_stream_shutdown(stream);
    os_stream_close(stream);
    return code;
}
