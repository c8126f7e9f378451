// Writes the seed corpora of the fuzz targets, every frame made by the
// stack's own builders: fuzz_make_seeds <corpus folder>. The files are
// committed; run it again after a change of the input formats.
#include <cstdio>
#include <string>

#include "stack_frames.h"

namespace {

// Root of each path write_seed() builds; main() sets it from the argument.
std::string folder;

// An existing seed is overwritten. A file that cannot be opened, for instance because the target's
// folder does not exist, is reported and skipped, and the other seeds are still written.
void write_seed(const std::string& target, const std::string& name, const Bytes& bytes)
{
    const std::string path = folder + "/" + target + "/seed-" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The left operand is taken by value and extended, so chains of + leave the named frames unchanged
// for use in further seeds.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The values repeat every 128 bytes. Seed 1 starts 11, 48, 85, 122, 31; another small seed shifts
// every byte, so packets built with different seeds can be told apart.
Bytes pattern(size_t n, unsigned seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 37 + seed * 11) & 0x7F); // below 0xAB and 0xCC: no frame starts
    return b;
}

// The receive-loop targets' input: a header, then the stream in chunks of
// `chunk` bytes, each as [length - 1][bytes].
Bytes chunked(const Bytes& header, const Bytes& stream, size_t chunk)
{
    // `chunk` must be 1 to 256, so that length - 1 fits a byte. 300 bytes in chunks of 256 become
    // 255, 256 bytes, 43, 44 bytes, the form FuzzInput::chunk() reads. An empty stream leaves just
    // the header.
    Bytes out = header;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        const size_t n = stream.size() - at < chunk ? stream.size() - at : chunk;
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
    }
    return out;
}

// Neither peer holds 0xAB or 0xCC, the first bytes of a physical and a session frame.
const uint8_t kPeerA[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const uint8_t kPeerB[6] = {0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};

void physical_seeds()
{
    const uint8_t warning[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t setting[8] = {0xF4, 0x00, 3, 1, 2, 1, 1, 9};
    const Bytes ctrl = physical_control_frame(20, warning);
    const Bytes empty = physical_data_frames({}, kPeerA);
    // 300 payload bytes and 20 of session framing make 320, more than the one-byte length of a
    // physical frame can state, so one frame cannot carry them.
    const Bytes carried = physical_data_frames(session_data_frame(pattern(300), 0, 1, 7, 300), kPeerA);
    // 255 is the most that length byte holds. The frame takes 271 bytes on the wire, so chunks of
    // 256 split it into 256 and 15.
    const Bytes big = physical_data_frames(pattern(255), kPeerB, 255);
    const Bytes head = {0x00, 0x10};           // mode 0, the smallest swap
    const Bytes roomy = {0x00, 0xFF};          // the largest swap
    write_seed("p1_rx", "control-frame", chunked(head, ctrl, 256));
    write_seed("p1_rx", "setting-frame", chunked(head, physical_control_frame(1, setting), 256));
    write_seed("p1_rx", "empty-data-frame", chunked(head, empty, 256));
    write_seed("p1_rx", "session-frame-in-two", chunked(roomy, carried, 256));
    write_seed("p1_rx", "longest-frame", chunked(head, big, 256));
    write_seed("p1_rx", "garbage-then-frame", chunked(head, pattern(5) + ctrl, 256));
    // Seven divides neither the 16 bytes of framing nor the frame lengths evenly, so chunk borders
    // fall inside headers and checksums.
    write_seed("p1_rx", "split-in-sevens", chunked(head, ctrl + carried + ctrl, 7));
    // 0x19 >> 3 is 3, so the length byte 4 counts and the frame would need 20 bytes, but the
    // stream ends after 7.
    write_seed("p1_rx", "start-near-end", chunked(head, pattern(20) + Bytes{0xAB, 0xFE, 0x19, 0x04, 1, 2, 3}, 256));
    write_seed("p1_rx", "no-frame", chunked(head, pattern(100), 256));
    Bytes truncated = physical_data_frames(pattern(200), kPeerA, 255);
    // Keeps the 12 bytes before the payload and 150 of its 200 bytes. The 30 bytes added below
    // still leave the frame short of its end.
    truncated.resize(12 + 150);
    write_seed("p1_rx", "truncated-payload", chunked(head, truncated + pattern(30), 64));
    Bytes unchecked = ctrl + empty;
    // The control frame has no payload, so its checksum lies at offset 12;
    // fix_up_physical_frames() can compute it again.
    unchecked[12] = unchecked[13] = 0;
    write_seed("p1_rx", "fix-up-mode", chunked({0x01, 0x10}, unchecked, 256));
    write_seed("p1_rx", "channel-five", chunked({0xA0, 0x10}, ctrl + big + pattern(40), 200));
    write_seed("p1_rx", "many-frames", chunked(roomy, ctrl + carried + empty + big + ctrl + carried, 256));
}

void session_seeds()
{
    const Bytes ack = session_response_frame(1, 2, 3, 9, 0);
    const Bytes one = session_data_frame(pattern(10), 0, 1, 4, 10);
    const Bytes empty = session_data_frame({}, 0, 1, 5, 0);
    const Bytes largest = session_data_frame(pattern(1024), 1, 3, 6, 3000);
    const Bytes head = {0x00};
    write_seed("p2_recv", "response", chunked(head, ack, 256));
    write_seed("p2_recv", "one-packet", chunked(head, one, 256));
    write_seed("p2_recv", "back-to-back", chunked(head, ack + one + empty, 256));
    write_seed("p2_recv", "garbage-then-response", chunked(head, Bytes{0xAB, 0xCD} + ack, 256));
    Bytes broken = ack;
    // With no payload the checksum starts at offset 16, so this spoils the checksum and leaves the
    // fields intact.
    broken[16] ^= 0x01;
    write_seed("p2_recv", "garbage-then-bad-response", chunked(head, Bytes{0xAB, 0xCD} + broken + one, 256));
    Bytes flipped = one;
    // The payload starts at offset 16, so this flips one bit of its third byte, 0x55 to 0x51,
    // under the old checksum.
    flipped[18] ^= 0x04;
    write_seed("p2_recv", "payload-bit-flipped", chunked(head, flipped + pattern(8), 256));
    write_seed("p2_recv", "flipped-then-frame", chunked(head, flipped + ack, 256));
    Bytes too_long = session_data_frame(pattern(1025), 0, 1, 8, 1025);
    write_seed("p2_recv", "longer-than-packet-size", chunked(head, too_long, 256));
    // The smallest session frame is 20 bytes, so this one stops a single byte short.
    write_seed("p2_recv", "first-19-bytes", chunked(head, Bytes(ack.begin(), ack.begin() + 19), 256));
    write_seed("p2_recv", "start-at-end", chunked(head, pattern(30) + Bytes{0xCC, 0xAA}, 256));
    write_seed("p2_recv", "no-frame", chunked(head, pattern(300), 256));
    write_seed("p2_recv", "empty-data-frame", chunked(head, empty, 256));
    write_seed("p2_recv", "largest-in-chunks", chunked(head, largest + ack, 256));
    write_seed("p2_recv", "split-in-fives", chunked(head, one + largest, 5));
    write_seed("p2_recv", "no-progress-discard", chunked(head, pattern(2000) + Bytes(largest.begin(), largest.begin() + 100), 256));
    Bytes unchecked = ack + one;
    unchecked[16] = unchecked[17] = 0;
    // The response takes 20 bytes; 16 bytes of header and 10 of payload then put the second
    // frame's checksum at offset 46.
    unchecked[20 + 16 + 10] = 0;
    write_seed("p2_recv", "fix-up-mode", chunked({0x01}, unchecked, 256));
    write_seed("p2_recv", "packet-size-16", chunked({0x04}, session_data_frame(pattern(16), 0, 2, 3, 32) + session_data_frame(pattern(17), 1, 2, 3, 32), 256));
}

// An item is 36 bytes plus payload: two header bytes, eight words, then the length with its high
// byte first, so 300 is written as 0x01 0x2C. Each word repeats one byte, so its byte order does
// not show.
Bytes facet_item(uint8_t h0, uint8_t h1, const Bytes& payload)
{
    Bytes item = {h0, h1};
    for (uint32_t w = 1; w <= 8; ++w)
        for (int i = 0; i < 4; ++i)
            item.push_back(static_cast<uint8_t>((w * 0x01010101u) >> (8 * i)));
    item.push_back(static_cast<uint8_t>(payload.size() >> 8));
    item.push_back(static_cast<uint8_t>(payload.size()));
    return item + payload;
}

void facet_seeds()
{
    write_seed("facet", "one-item", Bytes{1} + facet_item(0x11, 0x22, {0x61, 0x62, 0x63}));
    write_seed("facet", "two-items", Bytes{2} + facet_item(1, 2, pattern(5)) + facet_item(3, 4, {}));
    // Ten is the highest count the format accepts; the payloads grow from 0 to 450 bytes. The
    // eleven items below are complete, but their count alone makes the result 0.
    Bytes ten = {10};
    for (int i = 0; i < 10; ++i)
        ten = ten + facet_item(static_cast<uint8_t>(i), 0, pattern(static_cast<size_t>(i) * 50));
    write_seed("facet", "ten-items", ten);
    Bytes eleven = {11};
    for (int i = 0; i < 11; ++i)
        eleven = eleven + facet_item(0, 0, {});
    write_seed("facet", "eleven-items", eleven);
    // One byte under the 36 that reference_parse() asks for; the next seed has exactly 36 and a
    // count of 0.
    write_seed("facet", "35-bytes", Bytes{1} + pattern(34));
    write_seed("facet", "no-item", Bytes{0} + pattern(35));
    // The count is read as signed, so 0x80 is -128: no item is parsed and -128 is the expected
    // result.
    write_seed("facet", "negative-count", Bytes{0x80} + facet_item(0, 0, pattern(4)));
    // 8192 bytes just fill a record's data area; the seed after it goes one byte over.
    write_seed("facet", "largest-payload", Bytes{1} + facet_item(9, 9, pattern(8192)));
    write_seed("facet", "payload-too-long", Bytes{1} + facet_item(9, 9, pattern(8193)));
    Bytes past = Bytes{2} + facet_item(1, 1, pattern(10)) + facet_item(2, 2, pattern(40));
    // The second item still declares 40 bytes, but only 20 remain. The first item is complete, yet
    // nothing may be written for either.
    past.resize(past.size() - 20);
    write_seed("facet", "item-past-end", past);
}

// The whole-path target's input: the wire stream, or (mode 1) one peer's
// session stream that the target frames itself.
Bytes wire(const Bytes& stream) { return Bytes{0x00} + stream; }
Bytes peer_stream(const Bytes& stream) { return Bytes{0x01} + stream; }

void stack_seeds()
{
    const Bytes one = physical_data_frames(session_data_frame(pattern(10), 0, 1, 1, 10), kPeerA);
    Bytes task[3];
    // Each packet gets its own pattern seed, so joining them in the wrong order would give
    // different bytes. Three times 1000 matches the declared 3000.
    for (unsigned i = 0; i < 3; ++i)
        task[i] = physical_data_frames(session_data_frame(pattern(1000, i), i, 3, 2, 3000), kPeerA);
    const uint8_t warning[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    write_seed("stack_rx", "one-packet", wire(one));
    write_seed("stack_rx", "three-packets", wire(task[0] + task[1] + task[2]));
    write_seed("stack_rx", "three-packets-out-of-order", wire(task[2] + task[0] + task[1]));
    write_seed("stack_rx", "warning-then-message", wire(physical_control_frame(20, warning) + one));
    write_seed("stack_rx", "garbage-then-message", wire(pattern(50) + one));
    write_seed("stack_rx", "stray-bytes", wire(pattern(700)));
    write_seed("stack_rx", "response", wire(physical_data_frames(session_response_frame(1, 0, 1, 3, 0), kPeerB)));
    const Bytes b = physical_data_frames(session_data_frame(pattern(600, 7), 0, 1, 4, 600), kPeerB, 100);
    const Bytes a = physical_data_frames(session_data_frame(pattern(600, 8), 0, 1, 5, 600), kPeerA, 100);
    Bytes interleaved;
    // A 600-byte payload makes a 620-byte session frame, hence six physical frames of 100 and one
    // of 20. The last is 36 bytes long, from 696 to 732, which is why the slice end is clamped.
    for (size_t i = 0; i < 7; ++i) {
        // Frames of 100 payload bytes are 116 bytes long on the wire.
        const size_t at = i * 116;
        interleaved = interleaved + Bytes(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(std::min(at + 116, a.size())));
        interleaved = interleaved + Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(at + 116, b.size())));
    }
    write_seed("stack_rx", "two-peers-interleaved", wire(interleaved));

    Bytes packets[3];
    for (unsigned i = 0; i < 3; ++i)
        packets[i] = session_data_frame(pattern(300, i), i, 3, 9, 900);
    write_seed("stack_rx", "session-three-packets", peer_stream(packets[0] + packets[1] + packets[2]));
    // The middle packet comes twice before the first one, so repetition and wrong order are met
    // together.
    write_seed("stack_rx", "session-repeated-packet", peer_stream(packets[1] + packets[1] + packets[0] + packets[2]));
    write_seed("stack_rx", "session-two-tasks", peer_stream(packets[0] + session_data_frame(pattern(5), 0, 2, 10, 10) +
                                                            packets[1] + session_data_frame(pattern(5), 1, 2, 10, 10) +
                                                            packets[2]));
    write_seed("stack_rx", "session-no-packet-count", peer_stream(session_data_frame(pattern(40), 0, 0, 11, 40)));
    // Both packets of the task are present, but they bring 128 bytes against the 2000000 declared.
    write_seed("stack_rx", "session-declares-too-much",
               peer_stream(session_data_frame(pattern(64), 0, 2, 12, 2000000) + session_data_frame(pattern(64), 1, 2, 12, 2000000)));
    write_seed("stack_rx", "session-response-and-packet",
               Bytes{0x03} + session_response_frame(1, 0, 1, 3, 0) + session_data_frame(pattern(20), 0, 1, 13, 20));
    // More packets than the reassembly keeps whole: delivered as they come.
    Bytes streamed;
    // One byte per packet, 1030 in all, which matches the declared total; the value starts again
    // at 0 from packet 256.
    for (unsigned i = 0; i < 1030; ++i)
        streamed = streamed + session_data_frame(Bytes{static_cast<uint8_t>(i)}, i, 1030, 14, 1030);
    write_seed("stack_rx", "session-streamed-task", peer_stream(streamed));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
        return 64;
    }
    folder = argv[1];
    // Each call writes for a target of its own, so their order is free; only `folder` has to be
    // set before them.
    physical_seeds();
    session_seeds();
    facet_seeds();
    stack_seeds();
    return 0;
}
