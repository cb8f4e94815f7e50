// The gzip reader member by member: headers with every optional field,
// stored bytes that arrive a few at a time, and salvage over damaged
// multi-member files (what is delivered, and the gaps between).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format_reference.h"
#include "io/gzip/decoder.h"
#include "io/unit_decoder.h"
#include "support.h"
#include "system/exception.h"

namespace {

using test::Bytes;

// Text-like data that deflate codes with Huffman tables, different for each
// member.
Bytes member_data(unsigned member, std::size_t size) {
    // Exactly twelve words, to match the modulus that picks one below.
    static const char* const words[] = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta",
                                        "eta",   "theta", "iota",  "kappa", "lambda",  "mu"};
    std::string text;
    // A xorshift generator, which would stay at 0 for ever if seeded with 0; the small member
    // numbers used here keep the sum nonzero and within 32 bits. The same member number gives the
    // same text on each run, and a shorter size gives a prefix of a longer one.
    std::uint32_t state = 2463534242u + member * 7919u;
    while (text.size() < size) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        text += words[state % 12];
        text += state % 5 == 0 ? '\n' : ' ';
    }
    // The loop stops at or past the size, in the middle of a word as often as not; the cut makes
    // the length exact.
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

// A member with the header written by hand: `flags` chooses the optional
// fields (FEXTRA 4, FNAME 8, FCOMMENT 16, FHCRC 2).
Bytes member(const Bytes& data, unsigned char flags) {
    // The fixed ten bytes: magic, method 8 (deflate), flags, four bytes of time, extra flags,
    // operating system. The optional fields must follow in the order below, which the gzip format
    // fixes.
    Bytes out = {0x1f, 0x8b, 8, flags, 1, 2, 3, 4, 0, 3};
    // A two-byte length, low byte first, then that many bytes: offsets 10 to 16 when present.
    if (flags & 4) out.insert(out.end(), {5, 0, 'x', 'x', 'x', 'x', 'x'});
    if (flags & 8) out.insert(out.end(), {'n', 'a', 'm', 'e', 0});
    if (flags & 16) out.insert(out.end(), {'a', ' ', 'c', 'o', 'm', 'm', 'e', 'n', 't', 0});
    // The header CRC is the low half of a CRC-32 over all header bytes before it, so it has to be
    // added last. With all four fields present it lies at offsets 32 and 33, and the deflate data
    // starts at 34.
    if (flags & 2) {
        const uLong crc = crc32(0, out.data(), static_cast<uInt>(out.size()));
        out.push_back(static_cast<unsigned char>(crc));
        out.push_back(static_cast<unsigned char>(crc >> 8));
    }
    z_stream stream{};
    // Negative window bits ask zlib for raw deflate data, since the gzip header and trailer are
    // written by hand here.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Room for the worst case, so that one call with Z_FINISH completes the stream.
    Bytes deflated(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = deflated.data();
    stream.avail_out = static_cast<uInt>(deflated.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // The buffer is larger than the result; total_out says how much of it is deflate data.
    out.insert(out.end(), deflated.begin(), deflated.begin() + static_cast<long>(stream.total_out));
    deflateEnd(&stream);
    const uLong crc = crc32(0, data.data(), static_cast<uInt>(data.size()));
    // The trailer: CRC-32 of the data, then its length, each as four bytes with the low byte
    // first. A length of 3000 (0x0BB8) becomes B8 0B 00 00.
    for (const uLong word : {crc, static_cast<uLong>(data.size())})
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<unsigned char>(word >> shift));
    return out;
}

// The message with which decoding `stored` ends. Requests are of 4096 bytes, more than the 3000
// the tests here encode, so the first request meets the failure and its byte count appears in the
// text.
std::string failure_of(const Bytes& stored) {
    test::Memory_source source(stored.data(), stored.size());
    IO::gzip::Decoder decoder(source, "x.gz");
    return test::decode_all(decoder, 4096).message;
}

// Every optional header field is passed over (and FHCRC checked); what is
// wrong with a header is told in zlib's words.
TEST(Gzip_members, HeadersWithOptionalFieldsAndTheirDamage) {
    const Bytes data = member_data(0, 3000);
    // No field, each field alone, then all four together, so that both a single field and their
    // order are covered.
    for (const unsigned flags : {0u, 2u, 4u, 8u, 16u, 2u | 4u | 8u | 16u}) {
        const Bytes stored = member(data, static_cast<unsigned char>(flags));
        test::Memory_source source(stored.data(), stored.size());
        IO::gzip::Decoder decoder(source, "x.gz");
        // The 3000 bytes fill three requests exactly, so the end is met by a read that finds
        // nothing.
        const test::Decoded decoded = test::decode_all(decoder, 1000);
        EXPECT_TRUE(decoded.clean) << flags << ": " << decoded.message;
        EXPECT_EQ(decoded.bytes, data) << flags;
    }
    // 0B because these faults are met before any data has been decoded.
    const std::string frame =
        "[IO::gzip::File::read()] - Error: [IO error] - Description: [Cannot read the amount of "
        "data requested. Read 0B out of 4096B requested. Error gz: x.gz: ";
    const struct {
        const char* name;
        // Offsets into a member with all four optional fields; 32 is the low byte of the header
        // CRC.
        std::size_t at;  // the byte changed
        unsigned char flipped;
        const char* text;
    } cases[] = {
        {"method", 2, 0x0f, "unknown compression method (-3)]"},
        {"reserved flag", 3, 0x20, "unknown header flags set (-3)]"},
        {"header CRC", 32, 0x01, "header crc mismatch (-3)]"},
        {"magic", 1, 0x07, "not in gzip format (-3)]"},
    };
    for (const auto& c : cases) {
        Bytes stored = member(data, 2 | 4 | 8 | 16);
        // The method 8 becomes 7, the flags 0x1e become 0x3e, and the second magic byte 0x8b
        // becomes 0x8c.
        stored[c.at] = static_cast<unsigned char>(stored[c.at] ^ c.flipped);
        EXPECT_EQ(failure_of(stored), frame + c.text) << c.name;
    }
    // Cut inside each optional field.
    const Bytes whole = member(data, 2 | 4 | 8 | 16);
    // The cuts fall, in turn, in the fixed header, between the two bytes of the extra field's
    // length, in its content, in the name, in the comment, between the two bytes of the header
    // CRC, and six bytes into the deflate data, too early for any output.
    for (const std::size_t size : {5u, 11u, 14u, 20u, 30u, 33u, 40u}) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(size));
        EXPECT_EQ(failure_of(cut), frame + "unexpected end of file (-5)]") << size;
    }
    // Data ending counts the bytes the request had, as zlib's reading did.
    EXPECT_EQ(failure_of(Bytes(whole.begin(), whole.end() - 3)),
              "[IO::gzip::File::read()] - Error: [IO error] - Description: [Cannot read the amount "
              "of data requested. Read 3000B out of 4096B requested. Error gz: x.gz: unexpected "
              "end of file (-5)]");
}

// Members arriving a few bytes at a time, read in requests of every size:
// the end of each member's deflate data, which the inflater reads past, is
// found exactly, so the next member and the trailer are where they are.
TEST(Gzip_members, StoredBytesInSmallPiecesAndEmptyMembers) {
    Bytes stored, expected;
    // Sizes 1000, 1700, 0, 3100 and 3800, 9600 in all. Members 1 and 3 carry a name in the header,
    // so plain and longer headers alternate, and the empty member has to be passed without being
    // taken for the end.
    for (unsigned i = 0; i < 5; ++i) {
        const Bytes data = i == 2 ? Bytes{} : member_data(i, 1000 + 700 * i);
        const Bytes one = i % 2 == 0 ? test::gzip(data) : member(data, 8);
        stored.insert(stored.end(), one.begin(), one.end());
        expected.insert(expected.end(), data.begin(), data.end());
    }
    for (const std::size_t step : {1u, 2u, 3u, 7u, 64u, 1000u}) {
        for (const std::size_t request : {1u, 5u, 3200u}) {  // each divides the 9600 bytes
            test::Memory_source source(stored.data(), stored.size(), step);
            IO::gzip::Decoder decoder(source, "x.gz");
            const test::Decoded decoded = test::decode_all(decoder, request);
            EXPECT_TRUE(decoded.clean) << step << " " << request << ": " << decoded.message;
            EXPECT_EQ(decoded.bytes, expected) << step << " " << request;
            // The inflater may have been given bytes beyond a member's end; the offset must count
            // only what was used, up to and including the last trailer.
            EXPECT_EQ(decoder.get_input_offset(), stored.size());
        }
    }
}

// What a salvage read gave: gaps[i] lies after the first gap_at[i] bytes of `bytes`, so the two
// vectors grow together.
struct Salvaged {
    Bytes bytes;
    std::vector<IO::Gap> gaps;
    std::vector<std::size_t> gap_at;  // decoded bytes delivered before each gap
};

Salvaged salvage(const Bytes& stored, std::size_t step, std::size_t request) {
    test::Memory_source source(stored.data(), stored.size(), step);
    IO::gzip::Decoder decoder(source, "x.gz");
    EXPECT_TRUE(decoder.set_salvage(false));
    Salvaged out;
    Bytes buffer(request);
    for (int calls = 0; calls < 1000000; ++calls) {
        const std::size_t got = decoder.read(buffer.data(), request);
        out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
        if (got == request) continue;
        IO::Gap gap;
        if (!decoder.take_gap(gap)) {
            EXPECT_EQ(decoder.read(buffer.data(), request), 0u);
            return out;
        }
        out.gaps.push_back(gap);
        out.gap_at.push_back(out.bytes.size());
    }
    ADD_FAILURE() << "the reading never ended";
    return out;
}

// `from` and `to` are offsets in the stored bytes, `to` being one past the gap. record_start is
// true where decoding resumed at a member and false where the gap runs to the end of the data.
struct Expected_gap {
    std::size_t from, to;
    std::string reason;
    bool record_start;
    // An index into `ends` below, which turns it into a count of decoded bytes.
    std::size_t after;  // members delivered before it
};

// Changes one bit, so the byte is sure to differ; a second flip of the same byte would undo the
// first.
void flip(Bytes& bytes, std::size_t at) {
    bytes[at] = static_cast<unsigned char>(bytes[at] ^ 0x10);
}

// Six members; damage of every kind. What comes out is exactly the data of
// the members left whole, in order, with a gap where each damaged stretch
// was, from the end of what was delivered before it to the member where
// decoding resumed (or the end).
TEST(Gzip_salvage, DeliversExactlyTheMembersLeftWhole) {
    constexpr unsigned count = 6;
    std::vector<Bytes> data;
    Bytes original;
    std::vector<std::size_t> at;  // where each member starts; at[count] the end
    // Each member has its own text and its own size, 2000 to 3500 bytes, so a lost, repeated or
    // swapped member cannot pass unnoticed.
    for (unsigned i = 0; i < count; ++i) {
        data.push_back(member_data(i, 2000 + 300 * i));
        const Bytes one = test::gzip(data.back());
        at.push_back(original.size());
        original.insert(original.end(), one.begin(), one.end());
    }
    // The extra entry lets at[i + 1] serve as the end of member i for the last one too.
    at.push_back(original.size());
    // Halfway through the stored member, well clear of its header and trailer.
    const auto middle = [&](unsigned i) { return (at[i] + at[i + 1]) / 2; };
    const Bytes junk(50, 'j');
    // Ten bytes that pass as a gzip header, then two of deflate data whose first three bits are
    // all set: a final block of type 3, which deflate reserves. The magic alone must not make this
    // a place to resume.
    const Bytes false_start = {0x1f, 0x8b, 8, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The offsets in `at` are those of `original`; whatever lies behind the insertion moves back
    // by its length.
    const auto inserted = [&](std::size_t where, const Bytes& bytes) {
        Bytes out = original;
        out.insert(out.begin() + static_cast<long>(where), bytes.begin(), bytes.end());
        return out;
    };
    // Each case damages its own copy, so the cases stay independent of each other.
    const auto changed = [&](std::function<void(Bytes&)> change) {
        Bytes out = original;
        change(out);
        return out;
    };
    // The same kind of bytes gets a different reason depending on whether a member follows: this
    // one when none does, the next when decoding resumes.
    const std::string after_last = "bytes after the last member that are not a member";
    const std::string not_member = "bytes that are not a member";
    // The last eight bytes of a member are its CRC and then its length. So at[5] - 8 is the first
    // CRC byte of member 4, and at[5] - 2 the third byte of its length, where the flip turns 3200
    // into 1051776 while the data and its CRC still agree.
    const struct {
        const char* name;
        Bytes stored;
        std::vector<unsigned> whole;  // the members delivered
        std::vector<Expected_gap> gaps;
    } cases[] = {
        {"clean", original, {0, 1, 2, 3, 4, 5}, {}},
        {"deflate data flipped",
         changed([&](Bytes& b) { flip(b, middle(2)); }),
         {0, 1, 3, 4, 5},
         {{at[2], at[3], "bad member CRC", true, 2}}},
        {"block type 3",
         changed([&](Bytes& b) { b[at[2] + 10] = 0xff; }),
         {0, 1, 3, 4, 5},
         {{at[2], at[3], "damaged deflate data", true, 2}}},
        {"CRC flipped",
         changed([&](Bytes& b) { flip(b, at[5] - 8); }),
         {0, 1, 2, 3, 5},
         {{at[4], at[5], "bad member CRC", true, 4}}},
        {"length flipped",
         changed([&](Bytes& b) { flip(b, at[5] - 2); }),
         {0, 1, 2, 3, 5},
         {{at[4], at[5], "bad member length", true, 4}}},
        {"two neighbours damaged: one gap",
         changed([&](Bytes& b) {
             // Members 1 and 2 both fail and nothing is delivered between them, so a single gap
             // spans both.
             flip(b, middle(1));
             flip(b, at[3] - 5);
         }),
         {0, 3, 4, 5},
         {{at[1], at[3], "bad member CRC", true, 1}}},
        {"two members apart damaged: two gaps",
         changed([&](Bytes& b) {
             // Members 2 and 3 come out between the two damaged ones, which keeps the gaps apart:
             // the first after one delivered member, the second after three.
             flip(b, at[2] - 7);
             flip(b, middle(4));
         }),
         {0, 2, 3, 5},
         {{at[1], at[2], "bad member CRC", true, 1}, {at[4], at[5], "bad member CRC", true, 3}}},
        {"cut out across a member boundary",
         changed([&](Bytes& b) {
             // Takes the last 30 bytes of member 1, trailer included, and the first 30 of member
             // 2, header included. Member 1's data then runs into the rest of member 2, and both
             // are lost. Member 3 is where decoding resumes, 60 bytes earlier than in `original`.
             b.erase(b.begin() + static_cast<long>(at[2] - 30),
                     b.begin() + static_cast<long>(at[2] + 30));
         }),
         {0, 3, 4, 5},
         {{at[1], at[3] - 60, "bad member CRC", true, 1}}},
        {"magic overwritten",
         changed([&](Bytes& b) { std::fill_n(b.begin() + static_cast<long>(at[3]), 4, 'j'); }),
         {0, 1, 2, 4, 5},
         {{at[3], at[4], not_member, true, 3}}},
        {"method overwritten",
         changed([&](Bytes& b) { b[at[3] + 2] = 7; }),
         {0, 1, 2, 4, 5},
         {{at[3], at[4], "damaged member header", true, 3}}},
        {"first magic flipped",
         changed([&](Bytes& b) { flip(b, 0); }),
         {1, 2, 3, 4, 5},
         {{0, at[1], not_member, true, 0}}},
        {"junk between members",
         inserted(at[3], junk),
         {0, 1, 2, 3, 4, 5},
         {{at[3], at[3] + junk.size(), not_member, true, 3}}},
        {"a header that does not inflate between members",
         inserted(at[3], false_start),
         {0, 1, 2, 3, 4, 5},
         {{at[3], at[3] + false_start.size(), "damaged deflate data", true, 3}}},
        {"junk after the last member",
         inserted(at[count], junk),
         {0, 1, 2, 3, 4, 5},
         {{at[count], at[count] + junk.size(), after_last, false, 6}}},
        {"zeros over the tail",
         changed([&](Bytes& b) { std::fill(b.begin() + static_cast<long>(at[1]), b.end(), 0); }),
         {0},
         {{at[1], at[count], after_last, false, 1}}},
        {"cut inside the last member",
         Bytes(original.begin(), original.begin() + static_cast<long>(middle(5))),
         {0, 1, 2, 3, 4},
         {{at[5], middle(5), "data ends inside a member", false, 5}}},
        {"cut inside the last trailer",
         Bytes(original.begin(), original.end() - 3),
         {0, 1, 2, 3, 4},
         {{at[5], at[count] - 3, "data ends inside a member", false, 5}}},
        {"cut inside a header",
         Bytes(original.begin(), original.begin() + static_cast<long>(at[4] + 5)),
         {0, 1, 2, 3},
         {{at[4], at[4] + 5, "data ends inside a member", false, 4}}},
        {"not gzip at all", junk, {}, {{0, junk.size(), "no gzip member", false, 0}}},
        {"empty", {}, {}, {{0, 0, "no gzip member", false, 0}}},
    };
    for (const auto& c : cases) {
        Bytes expected;
        // Starts with 0 for a gap before any member. With member 2 damaged, a gap after two
        // members stands at ends[2], which is 2000 + 2300 = 4300.
        std::vector<std::size_t> ends = {0};  // decoded size after each whole member
        for (const unsigned i : c.whole) {
            expected.insert(expected.end(), data[i].begin(), data[i].end());
            ends.push_back(expected.size());
        }
        // SIZE_MAX sets no limit on a piece; pieces of 7 split every ten-byte header and
        // eight-byte trailer.
        for (const std::size_t step : {SIZE_MAX, std::size_t{7}}) {
            // The first size needs several reads for each member. The second exceeds the 16500
            // bytes of all six, so a read has to stop short at a gap even with room for more.
            for (const std::size_t request : {std::size_t{1000}, std::size_t{65536}}) {
                SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step) +
                             ", requests of " + std::to_string(request));
                const Salvaged found = salvage(c.stored, step, request);
                EXPECT_EQ(found.bytes, expected);
                // The loop below indexes both lists by the same number, so the test stops here if
                // they differ in length.
                ASSERT_EQ(found.gaps.size(), c.gaps.size());
                for (std::size_t g = 0; g < c.gaps.size(); ++g) {
                    const IO::Gap& gap = found.gaps[g];
                    EXPECT_EQ(gap.from, c.gaps[g].from) << g;
                    EXPECT_EQ(gap.to, c.gaps[g].to) << g;
                    EXPECT_EQ(gap.reason, c.gaps[g].reason) << g;
                    EXPECT_EQ(gap.record_start, c.gaps[g].record_start) << g;
                    EXPECT_EQ(found.gap_at[g], ends.at(c.gaps[g].after)) << g;
                }
            }
        }
    }
}

// A member larger than the hold limit is delivered as it decodes, all but
// its last stretch, which waits for the check: a bad CRC then loses only
// that stretch, and the next member follows the gap.
TEST(Gzip_salvage, MembersPastTheHoldLimitAreDeliveredAsTheyDecode) {
    // Three MiB past the limit, so that part of the member has to be handed out before its CRC can
    // be checked.
    Bytes large(IO::Unit_decoder::hold_limit + (std::size_t{3} << 20));
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<unsigned char>(i % 251 + i / 4099);
    const Bytes small = member_data(1, 3000);
    Bytes stored = test::gzip(large);
    const std::size_t second = stored.size();
    // The first byte of the large member's CRC. The deflate data is intact, so the fault cannot
    // show before the whole member is decoded.
    flip(stored, second - 8);
    const Bytes next = test::gzip(small);
    stored.insert(stored.end(), next.begin(), next.end());

    const Salvaged found = salvage(stored, SIZE_MAX, 1 << 20);
    ASSERT_EQ(found.gaps.size(), 1u);
    const std::size_t delivered = found.gap_at[0];
    // More than the limit came out, yet not the whole member: the last stretch was still held when
    // the check failed.
    EXPECT_GT(delivered, IO::Unit_decoder::hold_limit);
    EXPECT_LT(delivered, large.size());
    EXPECT_TRUE(std::equal(found.bytes.begin(), found.bytes.begin() + static_cast<long>(delivered),
                           large.begin()));
    // With both ends given, the lengths are compared too: after the gap comes the small member and
    // nothing else.
    EXPECT_TRUE(std::equal(found.bytes.begin() + static_cast<long>(delivered), found.bytes.end(),
                           small.begin(), small.end()));
    const IO::Gap& gap = found.gaps[0];
    // A member held whole is lost from its first byte. Here the gap starts inside the member,
    // behind the part already delivered.
    EXPECT_GT(gap.from, 0u);
    EXPECT_LT(gap.from, second);
    EXPECT_EQ(gap.to, second);
    EXPECT_EQ(gap.reason, "bad member CRC");
    EXPECT_TRUE(gap.record_start);
}

}  // namespace
