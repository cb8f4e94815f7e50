/*
 * Checks the text that System::exception composes and that IO::exception passes it on unchanged.
 * The parameterized cases compare what() of the three-part form with a full literal, and the plain
 * tests cover the one-string form and the wrapping.
 */
#include "io/exception.h"

#include <gtest/gtest.h>

namespace {

struct Framed_case {
    const char* operation;
    const char* error_class;
    const char* description;
    const char* text;
};

// gtest finds this overload through the argument's namespace, so a failing case shows its expected
// text and not the struct's raw bytes.
void PrintTo(const Framed_case& c, std::ostream* os) {
    *os << c.text;
}

class Framed_text : public ::testing::TestWithParam<Framed_case> {};

TEST_P(Framed_text, ComposesTheFrameWithoutEscaping) {
    const Framed_case& c = GetParam();
    const System::exception error(c.operation, c.error_class, c.description);
    EXPECT_STREQ(error.what(), c.text);
}

// Brackets inside a part come through as they are: operation "a]" gives "[a]]".
INSTANTIATE_TEST_SUITE_P(
    Exception, Framed_text,
    ::testing::Values(
        Framed_case{"", "", "", "[] - Error: [] - Description: []"},
        Framed_case{"IO::File::read()", "Logical error",
                    "Attempt to call read() on already closed file",
                    "[IO::File::read()] - Error: [Logical error] - Description: [Attempt to call "
                    "read() on already closed file]"},
        Framed_case{"a]", "[b", "c] d", "[a]] - Error: [[b] - Description: [c] d]"}));

TEST(Exception, OneStringFormIsTheWholeText) {
    EXPECT_STREQ(System::exception("").what(), "");
    EXPECT_STREQ(System::exception("plain [text]").what(), "plain [text]");
}

TEST(Exception, IoExceptionKeepsAWrappedTextByteForByte) {
    // This text is framed already, so the two-argument form must not add a second frame.
    const System::exception back_end("IO::gzip::File::read()", "IO error", "x");
    const IO::exception wrapped(back_end.what(), 1);
    EXPECT_EQ(wrapped.is_error, 1);
    EXPECT_STREQ(wrapped.what(), back_end.what());

    const IO::exception framed("IO::File::read()", "IO error", "y", 1);
    EXPECT_STREQ(framed.what(), "[IO::File::read()] - Error: [IO error] - Description: [y]");
}

}  // namespace
