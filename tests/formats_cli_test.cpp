// zstd, xz and lz4 end to end through the programs: recpack writes and
// appends them by name, recdump reads them by name, by -F and by content;
// standard input is read whatever its format; an xz check that cannot be
// verified is refused; a bad -F is a usage error.
#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <vector>

#include "cli_cases.h"
#include "support.h"

namespace {

using test::Bytes;
using test::Cli_case;

const std::string recdump = RECDUMP_BINARY;
const std::string recpack = RECPACK_BINARY;

const char* const first_lines = "0102\nAABBCC\n";
const char* const appended_lines = "DD\n";

// A check that standard error is one line.
const auto one_line = test::err_line_with("");

class Formats_cli : public test::Temp_dir_test {
protected:
    // Writes `name` with recpack (one stream, then an appended one).
    void write_and_append(const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(write_first_lines(name));
        const auto appended = test::run_case(
            recpack, {"append", {"-a", "FILE"}, {}, "", "", 0, test::text(appended_lines)},
            path(name));
        ASSERT_EQ(appended.status, 0) << name << ": " << appended.err;
    }
    // Writes `name` with recpack, one stream.
    void write_first_lines(const std::string& name = "r.rec") {
        const auto written = test::run_case(
            recpack, {"write", {"FILE"}, {}, "", "", 0, test::text(first_lines)}, path(name));
        ASSERT_EQ(written.status, 0) << name << ": " << written.err;
    }
};

// recpack -a of the appended lines into `file`, refused: the message holds
// `part` and the file still holds `left`.
Cli_case refused_append(const std::string& file, const std::string& part, const std::string& left) {
    return {"append",
            {"-a", file},
            {},
            std::nullopt,
            std::nullopt,
            2,
            test::text(appended_lines),
            [file, part, left](const test::Run_result& result) {
                EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
                EXPECT_EQ(test::read_file(file), left);
            }};
}

struct Named_format {
    std::string name;    // recpack's target, stored by the name rule
    std::string format;  // -F's name for it
    std::string magic;   // the first bytes written, hex: the first unit's mark
};

const std::vector<Named_format> new_formats = {
    {"r.zst", "zst", "5B2A4D1808000000524543554E495431"},
    {"r.tzst", "zst", "5B2A4D1808000000524543554E495431"},
    {"r.xz", "xz", "FD377A585A000004E6D6B446"},
    {"r.lz4", "lz4", "5B2A4D1808000000524543554E495431"},
};

// recpack stores each format by name and appends a second frame or stream;
// recdump reads it back by name, under another name by -F and by -F auto,
// and the stored bytes are not records.
TEST_F(Formats_cli, WrittenAppendedAndReadByNameAndByFormat) {
    const std::string all = std::string(first_lines) + appended_lines;
    for (const Named_format& c : new_formats) {
        SCOPED_TRACE(c.name);
        write_and_append(c.name);
        const std::string stored = test::read_file(path(c.name));
        EXPECT_EQ(test::hex(test::text(stored.substr(0, c.magic.size() / 2))), c.magic);
        test::expect_case(recdump, {"by name", {"FILE"}, {}, all, std::nullopt, 0}, path(c.name));
        test::write_file(path("renamed.data"), stored);
        const Cli_case renamed[] = {
            {"-F", {"-F", c.format, "FILE"}, {}, all, std::nullopt, 0},
            {"--format -c", {"--format", c.format, "-c", "FILE"}, {}, "3\n", std::nullopt, 0},
            {"-F auto", {"-F", "auto", "FILE"}, {}, all, std::nullopt, 0},
            {"--format auto -c", {"--format", "auto", "-c", "FILE"}, {}, "3\n", std::nullopt, 0},
            // Files keep the name rule: the same bytes named otherwise are plain.
            {"plain by name", {"FILE"}, {}, std::nullopt, std::nullopt, 2, std::nullopt, one_line},
        };
        for (const Cli_case& r : renamed) test::expect_case(recdump, r, path("renamed.data"));
    }
}

// An append goes after an end check through the format's reader: a cut file
// is refused and left as it was.
TEST_F(Formats_cli, AppendRefusesACutFile) {
    for (const Named_format& c : new_formats) {
        SCOPED_TRACE(c.name);
        write_and_append(c.name);
        const std::string stored = test::read_file(path(c.name));
        const std::string cut = stored.substr(0, stored.size() - 3);
        test::write_file(path(c.name), cut);
        test::expect_case(
            recpack, refused_append(path(c.name), "Cannot append to [" + path(c.name) + "]", cut));
    }
}

// Files of each format's own tool, read by name, several threads or one.
TEST_F(Formats_cli, FilesOfTheFormatsOwnTools) {
    write_first_lines();
    const struct {
        const char* name;
        const char* command;
    } cases[] = {
        {"t.zst", "zstd -q -3 -c r.rec > t.zst"},
        {"t.xz", "xz -T2 --block-size=4 -c r.rec > t.xz"},
        {"t.lz4", "lz4 -q -c r.rec > t.lz4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::shell("cd '" + dir + "' && " + c.command));
        for (const char* threads : {"1", "2"})
            test::expect_case(recdump,
                              {std::string("-T ") + threads,
                               {"-T", threads, "FILE"},
                               {},
                               first_lines,
                               std::nullopt,
                               0},
                              path(c.name));
    }
}

// Standard input is found from its first bytes, whatever of the six it is;
// -F plain reads the same bytes as records.
TEST_F(Formats_cli, StandardInputIsDetectedForEveryFormat) {
    write_first_lines();
    const std::string plain = test::read_file(path("r.rec"));
    const test::Bytes plain_bytes(plain.begin(), plain.end());
    const auto text = [](const test::Bytes& bytes) {
        return std::string(bytes.begin(), bytes.end());
    };
    const struct {
        const char* format;
        std::string data;
    } cases[] = {
        {"plain", plain},
        {"gz", text(test::gzip(plain_bytes))},
        {"bz2", text(test::bzip2(plain_bytes))},
        {"zst", ""},
        {"xz", ""},
        {"lz4", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::string data = c.data;
        if (data.empty()) {
            const std::string name = std::string("s.") + c.format;
            ASSERT_NO_FATAL_FAILURE(write_first_lines(name));
            data = test::read_file(path(name));
        }
        const Bytes input = test::text(data);
        const Cli_case runs[] = {
            {"-", {"-"}, {}, first_lines, std::nullopt, 0, input},
            {"-F auto -", {"-F", "auto", "-"}, {}, first_lines, std::nullopt, 0, input},
            {"-F format -", {"-F", c.format, "-"}, {}, first_lines, std::nullopt, 0, input},
        };
        for (const Cli_case& run : runs) test::expect_case(recdump, run);
        if (std::string(c.format) == "plain") continue;
        test::expect_case(recdump, {"-F plain -",
                                    {"-F", "plain", "-"},
                                    {},
                                    std::nullopt,
                                    std::nullopt,
                                    2,
                                    input,
                                    one_line});
    }
    // Nothing at all is an empty plain run.
    test::expect_case(recdump, {"nothing", {"-"}, {}, "", std::nullopt, 0, Bytes{}});
}

// `xz`, a file of one stream whose check has the size of ID `id`'s, with
// that ID in its stream header and footer, their CRC32s redone.
std::string with_check_id(std::string xz, unsigned id) {
    // The flags' second byte is the ID; a CRC32 covers `size` bytes from `from`.
    const auto patch = [&xz, id](std::size_t flags, std::size_t crc, std::size_t from,
                                 std::size_t size) {
        xz[flags + 1] = static_cast<char>(id);
        const std::uint32_t sum =
            lzma_crc32(reinterpret_cast<const std::uint8_t*>(xz.data() + from), size, 0);
        for (std::size_t i = 0; i < 4; ++i) xz[crc + i] = static_cast<char>(sum >> (8 * i));
    };
    patch(6, 8, 6, 2);
    const std::size_t footer = xz.size() - LZMA_STREAM_HEADER_SIZE;
    patch(footer + 8, footer, footer + 4, 6);
    return xz;
}

// A check liblzma cannot verify is not a check: the reading fails with a
// message that names it, salvage passes the stream over, an append is
// refused. The stored check field of the block is flipped too, which an
// unverified check lets through.
TEST_F(Formats_cli, XzCheckThatCannotBeVerifiedIsAnError) {
    write_first_lines();
    const struct {
        unsigned id;
        const char* written;  // xz's -C for a check of the same size
    } cases[] = {{2, "crc32"}, {3, "crc32"}, {5, "crc64"}, {11, "sha256"}};
    for (const auto& c : cases) {
        for (const bool flipped : {false, true}) {
            SCOPED_TRACE(std::to_string(c.id) + (flipped ? " flipped" : ""));
            ASSERT_TRUE(test::shell("cd '" + dir + "' && xz -C " + c.written + " -c r.rec > w.xz"));
            std::string xz = with_check_id(test::read_file(path("w.xz")), c.id);
            // The block's check field ends where the index starts.
            lzma_stream_flags footer{};
            ASSERT_EQ(lzma_stream_footer_decode(
                          &footer, reinterpret_cast<const std::uint8_t*>(xz.data() + xz.size() -
                                                                         LZMA_STREAM_HEADER_SIZE)),
                      LZMA_OK);
            const std::size_t index = xz.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
            if (flipped) xz[index - 1] = static_cast<char>(xz[index - 1] ^ 0x40);
            test::write_file(path("u.xz"), xz);
            const std::string text = "unsupported integrity check ID " + std::to_string(c.id);
            const std::string read_failed =
                "[IO::xz::File::read()] - Error: [IO error] - Description: [Cannot read the "
                "amount of data requested. Read 0B out of 4B requested. Error xz: " +
                text + " (3)] (record 0 at offset 0)\n";
            const std::string gap =
                " 0-" + std::to_string(xz.size() - 1) + " (unsupported integrity check)";
            test::expect_case(recdump, {"read", {"FILE"}, {}, "", read_failed, 2}, path("u.xz"));
            test::expect_case(recdump,
                              {"salvage",
                               {"--salvage-any", "FILE"},
                               {},
                               "",
                               std::nullopt,
                               2,
                               std::nullopt,
                               [&gap](const test::Run_result& result) {
                                   EXPECT_NE(result.err.find(gap), std::string::npos) << result.err;
                               }},
                              path("u.xz"));
            test::expect_case(recpack, refused_append(path("u.xz"), text, xz));
        }
    }
}

TEST_F(Formats_cli, BadFormatIsAUsageError) {
    write_first_lines();
    for (const char* bad : {"zip", "", "ZST", "gzip"})
        test::expect_case(recdump,
                          {bad,
                           {"-F", bad, "FILE"},
                           {},
                           "",
                           std::string("Invalid format [") + bad +
                               "] for -F (--format), one of plain, gz, bz2, zst, xz, lz4, "
                               "auto is expected\n",
                           1},
                          path("r.rec"));
}

}  // namespace
