// Decoding a capture of a 1 MiB message: 1024 session packets of 1 KiB,
// each written as five physical frames (one block each), each answered by an
// acknowledgement that arrives in reads of 64 bytes, with a window notice
// and a "ready" after every four packets. Text and JSON output, discarded.
#include <benchmark/benchmark.h>

#include <sstream>

#include "decode/decoder.h"
#include "handmade_frames.h"

namespace cap = orvex::capture;
using Bytes = std::vector<std::uint8_t>;

namespace {

using handmade::session_frame;
// Returns its list by value, so a range-for over the result keeps the frames alive even though the
// session_frame temporary passed in is gone before the first pass.
const auto physical = [](const Bytes& bytes) { return handmade::physical_frames(bytes); };

const std::string& one_mebibyte_capture()
{
    // Built once, on the first call, so the text and JSON runs decode identical bytes.
    static const std::string capture = [] {
        std::ostringstream s;
        cap::capture_writer w(s);
        std::uint64_t ts = 1'700'000'000'000'000ull;
        constexpr unsigned kPackets = 1024;
        Bytes payload(1024);
        Bytes inbound;
        // Cuts the queued bytes every 64 without regard to frame boundaries, so a frame may span
        // blocks: 150 queued bytes become blocks of 64, 64 and 22. An empty queue writes nothing.
        // ts is shared with the outbound writes, which keeps timestamps rising across both
        // directions.
        auto flush_inbound = [&] {
            for (std::size_t at = 0; at < inbound.size(); at += 64)
                w.write_block(cap::direction::inbound, inbound.data() + at,
                              std::min<std::size_t>(64, inbound.size() - at), ts += 50);
            inbound.clear();
        };
        for (unsigned id = 0; id < kPackets; ++id) {
            // Keeps the low eight bits: id 1, i 20 gives 7 + 260 = 267, stored as 11.
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<std::uint8_t>(id * 7 + i * 13);
            for (const Bytes& f : physical(session_frame(3, 1024, 1, id, kPackets, kPackets * 1024, payload)))
                w.write_block(cap::direction::outbound, f.data(), f.size(), ts += 20);
            for (const Bytes& f : physical(session_frame(1, 16, 1, id, kPackets, 0)))
                inbound.insert(inbound.end(), f.begin(), f.end());
            if (id % 4 == 3) {
                // Puts the four queued acknowledgements ahead of the outbound frame below; without
                // this they would be recorded after it, with later timestamps.
                flush_inbound();
                for (const Bytes& f : physical(session_frame(0, 16, 0, 0, 0, 2)))
                    w.write_block(cap::direction::outbound, f.data(), f.size(), ts += 20);
                for (const Bytes& f : physical(session_frame(1, 16, 0, 0, 0, 1)))
                    inbound.insert(inbound.end(), f.begin(), f.end());
                flush_inbound();
            }
        }
        // Writes nothing for 1024 packets, since id 1023 already flushed; a count that is not a
        // multiple of four would leave acknowledgements queued here.
        flush_inbound();
        return s.str();
    }();
    return capture;
}

void decode(benchmark::State& state, bool json)
{
    // Fetched before the timed loop, so building the capture is not measured.
    const std::string& capture = one_mebibyte_capture();
    cap::decode_options options;
    options.json = json;
    for (auto _ : state) {
        // A stream is used up by one decode, so each iteration makes its own; copying the capture
        // into it is part of the measured time.
        std::istringstream in(capture);
        std::ostringstream out, err;
        if (cap::decode_capture(in, options, out, err) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.str().size());
    }
    // Counts capture bytes, framing included, so the rate is higher than one based on the 1 MiB
    // message.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * capture.size()));
    state.counters["capture_bytes"] = static_cast<double>(capture.size());
    // What one decode found, so a figure for a decode that found nothing
    // cannot pass unseen.
    std::istringstream in(capture);
    // Runs once, untimed, with a callback that drops every record, so the counters below describe
    // a single decode whatever the iteration count.
    cap::capture_decoder decoder(options, [](const cap::frame_record&) {});
    cap::pcapng_reader reader(in);
    cap::capture_packet packet;
    while (reader.next(packet))
        decoder.feed(packet);
    const cap::decode_summary& s = decoder.summary();
    state.counters["session_frames"] = static_cast<double>(s.session_frames[0] + s.session_frames[1]);
    state.counters["physical_frames"] = static_cast<double>(s.physical_frames[0] + s.physical_frames[1]);
    state.counters["round_trips"] = static_cast<double>(s.round_trips_us.size());
}

} // namespace

BENCHMARK_CAPTURE(decode, text, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, json, true)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
