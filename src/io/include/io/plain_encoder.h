#pragma once

#include <memory>
#include <string>

#include "io/descriptor.h"
#include "io/encoder.h"

namespace IO {

// Bytes stored as they are, through a buffer, with write(2). Throws
// IO::exception with the facade's texts ("IO::File::write()").
class Plain_encoder : public Encoder {
public:
    // Owns `descriptor`; `name` is the file as messages name it.
    Plain_encoder(Descriptor descriptor, const std::string& name);
    ~Plain_encoder() override;

    void write(const unsigned char* buffer, std::size_t length) override;
    bool close() noexcept override;

private:
    // Writes out the buffer; errno set when false.
    bool flush() noexcept;

    static constexpr std::size_t buffer_size = std::size_t{128} << 10;

    Descriptor descriptor;
    std::string name;
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t used = 0;
};

}  // namespace IO
