#pragma once

namespace IO {

// Owns an open file descriptor and closes it, ignoring the result: a close
// whose result matters is made and checked by the owner before. -1 holds
// nothing.
class Descriptor {
public:
    Descriptor() noexcept = default;
    explicit Descriptor(int descriptor) noexcept : descriptor(descriptor) {}
    ~Descriptor() { reset(); }

    Descriptor(Descriptor&& other) noexcept : descriptor(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return descriptor; }
    explicit operator bool() const noexcept { return descriptor >= 0; }

    // Hands the descriptor over without closing it.
    int release() noexcept {
        const int held = descriptor;
        descriptor = -1;
        return held;
    }

    // Closes the held descriptor (if any) and holds `other` instead.
    void reset(int other = -1) noexcept;

private:
    int descriptor = -1;
};

}  // namespace IO
