#include "msgpack/exception.h"

namespace System {
namespace Msgpack {

exception::~exception() = default;

}  // namespace Msgpack
}  // namespace System
