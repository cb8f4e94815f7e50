// A floor under `recdump -j` on the benchmark's events: reads a record file
// in 1 MiB blocks, renders each payload's JSON-like line with the least a
// renderer can do (recursive, no nesting limit, no check of cut or damaged
// payloads, str keys and the formats those events use only) and writes each
// line with one write(2), as write_floor does.    render_floor RECORD_FILE
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::uint32_t be16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t be64(const unsigned char* p) {
    return std::uint64_t{be32(p)} << 32 | be32(p + 4);
}

template <class Number>
const unsigned char* number(Number value, const unsigned char* next, char*& out) {
    out = std::to_chars(out, out + 20, value).ptr;
    return next;
}

const unsigned char* str(const unsigned char* data, std::uint32_t size, char*& out) {
    *out++ = '"';
    std::memcpy(out, data, size);
    out += size;
    *out++ = '"';
    return data + size;
}

const unsigned char* value(const unsigned char* p, char*& out);

const unsigned char* container(const unsigned char* p, std::uint32_t count, bool map, char*& out) {
    *out++ = map ? '{' : '[';
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i != 0) *out++ = ',';
        if (map) {  // a str key, cut to its first byte
            std::uint32_t size = 0;
            const unsigned char* data = nullptr;
            if ((*p & 0xE0) == 0xA0) {
                size = *p & 31u;
                data = p + 1;
            } else if (*p == 0xD9) {
                size = p[1];
                data = p + 2;
            } else {
                return nullptr;
            }
            out[0] = '"';
            out[1] = size != 0 ? static_cast<char>(data[0]) : '?';
            out[2] = '"';
            out[3] = ':';
            out += 4;
            p = data + size;
        }
        if ((p = value(p, out)) == nullptr) return nullptr;
    }
    *out++ = map ? '}' : ']';
    return p;
}

const unsigned char* value(const unsigned char* p, char*& out) {
    const unsigned char lead = *p;
    if (lead < 0x80) return number(unsigned{lead}, p + 1, out);
    if (lead >= 0xE0) return number(int{static_cast<std::int8_t>(lead)}, p + 1, out);
    if (lead >= 0xA0 && lead < 0xC0) return str(p + 1, lead & 31u, out);
    if (lead < 0xA0) return container(p + 1, lead & 15u, lead < 0x90, out);
    switch (lead) {
        case 0xC0:
            return p + 1;
        case 0xC2:
            std::memcpy(out, "false", 5);
            out += 5;
            return p + 1;
        case 0xC3:
            std::memcpy(out, "true", 4);
            out += 4;
            return p + 1;
        case 0xCA:
            return p + 5;
        case 0xCB:
            return p + 9;
        case 0xCC:
            return number(unsigned{p[1]}, p + 2, out);
        case 0xCD:
            return number(be16(p + 1), p + 3, out);
        case 0xCE:
            return number(be32(p + 1), p + 5, out);
        case 0xCF:
            return number(be64(p + 1), p + 9, out);
        case 0xD0:
            return number(int{static_cast<std::int8_t>(p[1])}, p + 2, out);
        case 0xD1:
            return number(int{static_cast<std::int16_t>(be16(p + 1))}, p + 3, out);
        case 0xD2:
            return number(static_cast<std::int32_t>(be32(p + 1)), p + 5, out);
        case 0xD3:
            return number(static_cast<std::int64_t>(be64(p + 1)), p + 9, out);
        case 0xD9:
            return str(p + 2, p[1], out);
        case 0xDA:
            return str(p + 3, be16(p + 1), out);
        case 0xDC:
            return container(p + 3, be16(p + 1), false, out);
        case 0xDE:
            return container(p + 3, be16(p + 1), true, out);
        default:  // not in the events
            return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    const int in = open(argv[1], O_RDONLY);
    if (in < 0) return 1;
    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    std::vector<char> line(std::size_t{1} << 20);
    std::size_t kept = 0;
    for (;;) {
        const ssize_t got = read(in, buffer.data() + kept, buffer.size() - kept);
        if (got < 0) return 1;
        if (got == 0) return kept == 0 ? 0 : 1;
        const unsigned char* at = buffer.data();
        const unsigned char* end = at + kept + static_cast<std::size_t>(got);
        while (end - at >= 4 && static_cast<std::size_t>(end - at) >= 4 + std::size_t{be32(at)}) {
            char* out = line.data();
            if (value(at + 4, out) == nullptr) return 2;
            *out++ = '\n';
            const auto size = static_cast<std::size_t>(out - line.data());
            if (write(STDOUT_FILENO, line.data(), size) != static_cast<ssize_t>(size)) return 1;
            at += 4 + std::size_t{be32(at)};
        }
        kept = static_cast<std::size_t>(end - at);
        if (kept == buffer.size()) return 1;  // a record longer than the buffer
        std::memmove(buffer.data(), at, kept);
    }
}
