#pragma once

#include "system/exception.h"

namespace System {
namespace Msgpack {

// Failures of MessagePack unpacking and traversal; the text is the whole
// message ("Cannot unpack", "Reached max object nesting (map to map)", ...).
class exception : public System::exception {
public:
    using System::exception::exception;
    ~exception() override;
};

}  // namespace Msgpack
}  // namespace System
