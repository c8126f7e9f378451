// The decode-result parser with a guarded output buffer: exactly the size
// the header asks for the message's count, followed by a canary (poisoned
// when the address sanitizer is there to watch it). The result and every
// output byte are compared with a plain reading of the message format.
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "libfacet.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

const size_t kCanary = 256;
const uint8_t kFill = 0x5A;

// The output the format gives for `msg`, applied to `out` (which holds
// kFill); returns the result.
int reference_parse(uint8_t* out, const uint8_t* msg, size_t len)
{
    if (len < 36)
        return 0;
    const int count = static_cast<int8_t>(msg[0]);
    if (count > 10)
        return 0;
    // Items must lie inside the message and fit a data area, or nothing is written.
    size_t p = 1;
    for (int i = 0; i < count; ++i) {
        if (p + 36 > len)
            return 0;
        const size_t length = msg[p + 34] * 256u + msg[p + 35];
        if (length > 8192 || p + 36 + length > len)
            return 0;
        p += 36 + length;
    }
    p = 1;
    for (int i = 0; i < count; ++i) {
        uint8_t* record = out + 1 + 8228 * static_cast<size_t>(i);
        const size_t length = msg[p + 34] * 256u + msg[p + 35];
        std::memcpy(record, msg + p + 36, length);
        record[8192] = msg[p];
        record[8193] = msg[p + 1];
        record[8194] = static_cast<uint8_t>(length);
        record[8195] = static_cast<uint8_t>(length >> 8);
        std::memcpy(record + 8196, msg + p + 2, 32); // little-endian words, copied as they are
        p += 36 + length;
    }
    out[0] = msg[0];
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The message in a buffer of its own size, so a read past it is seen.
    std::vector<char> msg(data, data + size);
    const char dummy = 0;
    const char* m = size != 0 ? msg.data() : &dummy;

    const int count = size != 0 ? static_cast<int8_t>(data[0]) : 0;
    const size_t required = count > 10 ? 0 : MULTI_CONTENT_OUT_SIZE(count > 0 ? count : 0);
    std::vector<uint8_t> out(required + kCanary, kFill);
    std::vector<uint8_t> expected(out);

    ASAN_POISON_MEMORY_REGION(out.data() + required, kCanary);
    const int32_t result = MultiContentParsing(reinterpret_cast<char*>(out.data()), m, static_cast<unsigned>(size));
    ASAN_UNPOISON_MEMORY_REGION(out.data() + required, kCanary);

    for (size_t i = required; i < out.size(); ++i)
        FUZZ_CHECK(out[i] == kFill, "byte %zu written, past the %zu the header requires", i, required);
    const int want = reference_parse(expected.data(), data, size);
    FUZZ_CHECK(result == want, "result %d, the format gives %d", result, want);
    if (std::memcmp(out.data(), expected.data(), required) != 0) {
        for (size_t i = 0; i < required; ++i)
            FUZZ_CHECK(out[i] == expected[i], "output byte %zu is %02X, the format gives %02X", i, out[i],
                       expected[i]);
    }

    FUZZ_CHECK(MultiContentParsing(nullptr, m, static_cast<unsigned>(size)) == -1, "null output accepted");
    return 0;
}
