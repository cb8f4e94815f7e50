// Microbenchmarks of the per-record hot pieces.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msgpack/json_line.h"
#include "msgpack/jsonl_writer.h"
#include "msgpack/unpacker.h"
#include "recdump/print_hex.h"

namespace {

// An event record like the benchmark data set's, about 150 bytes.
const std::vector<unsigned char> event = [] {
    // Runs once, before main, so packing the record is in no benchmark's time.
    msgpack_sbuffer buffer;
    msgpack_sbuffer_init(&buffer);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &buffer, msgpack_sbuffer_write);
    // Packs one string in the two calls msgpack-c needs: the first writes only the header with the
    // length, the second the n bytes it promised.
    auto str = [&](const char* s) {
        const auto n = std::char_traits<char>::length(s);
        msgpack_pack_str(&pk, n);
        msgpack_pack_str_body(&pk, s, n);
    };
    // The header fixes the number of pairs and nothing checks it later, so a key added or removed
    // here must change the 9; the inner map's 3 likewise.
    msgpack_pack_map(&pk, 9);
    str("ts");
    // The packer picks the shortest encoding that holds the value, whatever the call's width: this
    // one needs all 8 bytes after its tag, while 200 below takes one.
    msgpack_pack_uint64(&pk, 1765843200008ull);
    str("host");
    str("web-00");
    str("level");
    str("error");
    str("msg");
    str("retrying upstream");
    str("status");
    msgpack_pack_uint16(&pk, 200);
    str("bytes");
    msgpack_pack_uint32(&pk, 468106);
    str("tags");
    msgpack_pack_array(&pk, 2);
    str("auth");
    str("beta");
    str("user");
    msgpack_pack_map(&pk, 3);
    str("id");
    msgpack_pack_uint32(&pk, 9149733);
    str("loc");
    msgpack_pack_array(&pk, 2);
    msgpack_pack_double(&pk, -74.351);
    msgpack_pack_double(&pk, -28.1081);
    str("name");
    str("alice");
    str("delta");
    msgpack_pack_int32(&pk, -12281);
    // The bytes are copied out first because destroying the buffer frees them.
    std::vector<unsigned char> bytes(buffer.data, buffer.data + buffer.size);
    msgpack_sbuffer_destroy(&buffer);
    return bytes;
}();

void hex_encode(benchmark::State& state) {
    // Two digits per input byte, allocated outside the loop so that only the encoding is timed.
    std::vector<char> out(2 * event.size());
    for (auto _ : state) {
        encode_hex(event.data(), event.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the packed bytes read, not the text written, as the other benchmarks do, so their
    // rates compare directly.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(event.size()));
}
BENCHMARK(hex_encode);

// As the record loop does it: the line reused, rendered from the bytes.
void render_json(benchmark::State& state) {
    std::string line;
    for (auto _ : state) {
        // The call below appends, so without this the line would grow with each pass; clearing
        // keeps the capacity for the next one.
        line.clear();
        Msgpack::append_json(event.data(), event.size(), line);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(event.size()));
}
BENCHMARK(render_json);

void render_jsonl(benchmark::State& state) {
    Msgpack::Jsonl_writer writer;
    std::string line;
    for (auto _ : state) {
        line.clear();
        // The returned count of bytes used is kept observable as well as the text.
        benchmark::DoNotOptimize(writer.append(event.data(), event.size(), line));
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(event.size()));
}
BENCHMARK(render_jsonl);

// The unpacked value's path, for comparison: msgpack-c's decode, then the
// JSON Lines walk over its object tree.
void unpack_only(benchmark::State& state) {
    Msgpack::Unpacker holder;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&holder.unpack(event.data(), static_cast<unsigned>(event.size())));
        // Inside the loop, so its cost counts towards each unpack.
        holder.clear();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(event.size()));
}
BENCHMARK(unpack_only);

void render_jsonl_from_value(benchmark::State& state) {
    // Unpacked once before the loop: the rate covers the walk alone, and the time of unpack_only
    // comes on top when comparing with render_jsonl.
    const Msgpack::Unpacker holder(event.data(), static_cast<unsigned>(event.size()));
    Msgpack::Jsonl_writer writer;
    std::string line;
    for (auto _ : state) {
        line.clear();
        writer.append(holder.get_root(), line);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(event.size()));
}
BENCHMARK(render_jsonl_from_value);

}  // namespace

BENCHMARK_MAIN();
