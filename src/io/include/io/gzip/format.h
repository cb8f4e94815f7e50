#pragma once

// The gzip constants the detector and the decoder read by hand.
namespace IO {
namespace gzip {

// What a member begins with.
constexpr unsigned char magic[] = {0x1F, 0x8B};

}  // namespace gzip
}  // namespace IO
