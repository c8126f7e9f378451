// The decode-result parser: one decode message of up to ten items into
// fixed-size records, plus the library's entry point texts.
#include <cstdio>
#include <cstring>

#include "libfacet.h"
#include "os.h"

namespace {

const char kRejectText[] = "libfacet.dll strlen(DecodeMsg) < 36 \n";

// Offsets inside one item of the message.
constexpr size_t kItemHeader0 = 0;
constexpr size_t kItemHeader1 = 1;
constexpr size_t kItemWords = 2;
constexpr size_t kItemLength = 34;

size_t item_payload_length(const u_int8_t* item)
{
    return static_cast<size_t>(item[kItemLength]) * 256u + item[kItemLength + 1];
}

u_int32_t load_le32(const u_int8_t* p)
{
    return static_cast<u_int32_t>(p[0]) | static_cast<u_int32_t>(p[1]) << 8 |
           static_cast<u_int32_t>(p[2]) << 16 | static_cast<u_int32_t>(p[3]) << 24;
}

void store_le16(u_int8_t* p, u_int16_t v)
{
    p[0] = static_cast<u_int8_t>(v);
    p[1] = static_cast<u_int8_t>(v >> 8);
}

void store_le32(u_int8_t* p, u_int32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<u_int8_t>(v >> (8 * i));
}

// Whether all n items lie inside the message and each payload fits a data
// area. Checked before anything is written, so a bad message leaves the
// output as it was.
bool items_fit(const u_int8_t* msg, size_t len, int n)
{
    size_t p = 1;  // p <= len throughout: len is at least the 36-byte minimum
    for (int i = 0; i < n; ++i) {
        if (len - p < MULTI_CONTENT_ITEM_HEADER)
            return false;
        const size_t length = item_payload_length(msg + p);
        if (length > MULTI_CONTENT_DATA_SIZE || len - p - MULTI_CONTENT_ITEM_HEADER < length)
            return false;
        p += MULTI_CONTENT_ITEM_HEADER + length;
    }
    return true;
}

void store_record(u_int8_t* record, const u_int8_t* item, size_t length)
{
    std::memcpy(record + offsetof(MULTI_CONTENT_RECORD_T, au8Data), item + MULTI_CONTENT_ITEM_HEADER, length);
    record[offsetof(MULTI_CONTENT_RECORD_T, u8Header0)] = item[kItemHeader0];
    record[offsetof(MULTI_CONTENT_RECORD_T, u8Header1)] = item[kItemHeader1];
    store_le16(record + offsetof(MULTI_CONTENT_RECORD_T, u16Length), static_cast<u_int16_t>(length));
    for (size_t w = 0; w < 8; ++w)
        store_le32(record + offsetof(MULTI_CONTENT_RECORD_T, au32Word) + 4 * w, load_le32(item + kItemWords + 4 * w));
}

// The entry point's texts carry no line break, so they are flushed to show
// when the notification happened.
// The entry texts are printed under the loader's lock, which every thread
// start and end waits for; on Windows, where they come with each thread,
// a full standard-output pipe must not hold them all up.
void print_entry_text(const char* text)
{
#if defined(_WIN32)
    os_print_from_loader(text);
#else
    std::fputs(text, stdout);
    std::fflush(stdout);
#endif
}

}  // namespace

extern "C" int32_t MultiContentParsing(char* out, const char* msg, unsigned len)
{
    if (out == nullptr || msg == nullptr)
        return -1;
    // The length is tested before the count byte is read, so a message
    // shorter than one byte is never touched.
    if (len < MULTI_CONTENT_MIN_MESSAGE) {
        std::fputs(kRejectText, stdout);
        return 0;
    }
    const auto* in = reinterpret_cast<const u_int8_t*>(msg);
    const int count = static_cast<int8_t>(in[0]);
    if (count > MULTI_CONTENT_MAX_ITEMS) {
        std::fputs(kRejectText, stdout);
        return 0;
    }
    if (!items_fit(in, len, count))
        return 0;

    auto* dst = reinterpret_cast<u_int8_t*>(out);
    size_t p = 1;
    for (int i = 0; i < count; ++i) {
        const size_t length = item_payload_length(in + p);
        store_record(dst + offsetof(MULTI_CONTENT_OUT_T, tRecord) + MULTI_CONTENT_RECORD_SIZE * static_cast<size_t>(i),
                     in + p, length);
        p += MULTI_CONTENT_ITEM_HEADER + length;
    }
    dst[offsetof(MULTI_CONTENT_OUT_T, i8Count)] = in[0];
    return count;
}

extern "C" int add(int a, int b)
{
    std::fputs("Enter add \n", stdout);
    return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}

// The loader's notifications. Windows gives each of them; POSIX tells a
// library only that it was loaded or unloaded, so only the process-attach
// text exists there.
static void facet_notification(unsigned long reason)
{
    switch (reason) {
    case OS_PROCESS_ATTACH:
        print_entry_text("procss attach");
        break;
    case OS_THREAD_ATTACH:
        print_entry_text("thread attach");
        break;
    case OS_THREAD_DETACH:
        print_entry_text("thread detach");
        break;
    case OS_PROCESS_DETACH:
        break;
    default:
        print_entry_text("can't default");
        break;
    }
}

OS_LIBRARY_NOTIFICATIONS(facet_notification)
