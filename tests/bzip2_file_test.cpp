#include <bzlib.h>
#include <gtest/gtest.h>

#include "io/bzip2/decoder.h"
#include "io/bzip2/encoder.h"
#include "io/file.h"
#include "support.h"
#include "system/exception.h"

namespace {

using test::Bytes;
using test::counting;
using test::expect_throw_text;

// Needs at least one byte: an empty vector may give a null pointer, which libbz2 refuses.
Bytes compress(const Bytes& data) {
    Bytes out(data.size() + data.size() / 100 + 700);
    auto size = static_cast<unsigned>(out.size());
    EXPECT_EQ(
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                 static_cast<unsigned>(data.size()), 9, 0, 30),
        BZ_OK);
    out.resize(size);
    return out;
}

class Bzip2_file : public test::Temp_dir_test {};

TEST_F(Bzip2_file, RequestEndingAtAStreamEndThenTheNextStream) {
    const Bytes stored = test::concat({compress(counting(10)), compress(counting(5, 10))});
    test::Memory_decoder file(stored, IO::Back_end::bzip2);
    unsigned char buffer[10];
    EXPECT_EQ(file.read(buffer, 10), 10u);
    EXPECT_EQ(file.read(buffer, 5), 5u);
    EXPECT_EQ(Bytes(buffer, buffer + 5), counting(5, 10));
    EXPECT_EQ(file.read(buffer, 1), 0u);
}

TEST_F(Bzip2_file, LongRequestWithinOneStream) {
    const Bytes stored = compress(counting(12000));
    test::Memory_decoder file(stored, IO::Back_end::bzip2);
    Bytes buffer(12000);
    EXPECT_EQ(file.read(buffer.data(), 12000), 12000u);
    EXPECT_EQ(buffer, counting(12000));
}

TEST_F(Bzip2_file, WriteAfterCloseIsRefused) {
    IO::bzip2::Encoder file(path("w.bz2"), IO::write);
    const Bytes data = counting(10);
    file.close();
    // The exception must carry both the requested size, 10, and libbz2's code for calls made out
    // of order.
    expect_throw_text<System::exception>(
        [&] { file.write(data.data(), 10); },
        "[IO::bzip2::File::write()] - Error: [IO error] - Description: [Error while writing 10 "
        "bytes of data. Error bz2: -1: BZ_SEQUENCE_ERROR]");
}

}  // namespace
