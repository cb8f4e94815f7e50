#include "io/unit_decoder.h"

#include "system/exception.h"

namespace IO {

struct Unit_decoder::Failure {
    std::string text;
    long code;
};

Unit_decoder::Unit_decoder(Byte_source& source, const char* operation, const char* format)
    : input(source), operation(operation), format(format) {}

void Unit_decoder::fail(const std::string& text, long code) const {
    throw Failure{text, code};
}

std::size_t Unit_decoder::read(unsigned char* buffer, std::size_t length) {
    if (finished || length == 0) return 0;
    std::size_t got = 0;
    try {
        for (;;) {
            got += output.take(buffer + got, length - got);
            if (got == length) return length;
            if (!advance()) {
                finished = true;
                if (got == 0) return 0;
                throw System::exception(
                    operation, "IO error",
                    "Could not read the amount of data requested because EOF reached. Read " +
                        std::to_string(got) + "B out of " + std::to_string(length) + "B requested");
            }
        }
    } catch (const Failure& failure) {
        finished = true;
        output.discard();
        throw System::exception(operation, "IO error",
                                "Cannot read the amount of data requested. Read " +
                                    std::to_string(got) + "B out of " + std::to_string(length) +
                                    "B requested. Error " + format + ": " + failure.text + " (" +
                                    std::to_string(failure.code) + ")");
    } catch (...) {
        // The source's own failure, or no memory: the object stays finished.
        finished = true;
        throw;
    }
}

}  // namespace IO
