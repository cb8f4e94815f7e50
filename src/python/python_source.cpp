#include "python_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace py = pybind11;

Python_source::Python_source(py::object stream, std::shared_ptr<py::object> failure)
    : stream(std::move(stream)),
      failure(std::move(failure)),
      into(py::hasattr(this->stream, "readinto")) {}

Python_source::~Python_source() {
    py::gil_scoped_acquire acquire;
    stream = py::object();
    failure.reset();
}

std::size_t Python_source::read(unsigned char* buffer, std::size_t max) {
    if (max == 0) return 0;
    py::gil_scoped_acquire acquire;
    try {
        const std::size_t got = call(buffer, max);
        offset += got;
        return got;
    } catch (py::error_already_set& error) {
        *failure = error.value();
    } catch (const std::exception& error) {
        *failure = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(PyExc_OSError, "s", error.what()));
    }
    throw IO::Read_failure(EIO);
}

std::size_t Python_source::call(unsigned char* buffer, std::size_t max) {
    // Large requests are cut so that read() never builds a huge bytes object.
    max = std::min<std::size_t>(max, std::size_t{1} << 20);
    py::object result;
    if (into) {
        py::memoryview view = py::memoryview::from_memory(buffer, static_cast<py::ssize_t>(max));
        result = stream.attr("readinto")(view);
        view.attr("release")();  // the stream must not keep our buffer
    } else {
        result = stream.attr("read")(max);
    }
    if (result.is_none()) throw std::runtime_error("the stream is non-blocking and had no bytes");
    if (into) {
        const auto got = result.cast<long long>();
        if (got < 0 || static_cast<unsigned long long>(got) > max)
            throw std::runtime_error("readinto() returned " + std::to_string(got) + " for " +
                                     std::to_string(max) + " bytes");
        return static_cast<std::size_t>(got);
    }
    if (!PyBytes_Check(result.ptr()))
        throw std::runtime_error("read() returned " +
                                 std::string(py::str(result.get_type().attr("__name__"))) +
                                 ", not bytes");
    const auto got = static_cast<std::size_t>(PyBytes_GET_SIZE(result.ptr()));
    if (got > max)
        throw std::runtime_error("read() returned " + std::to_string(got) + " bytes for " +
                                 std::to_string(max));
    std::memcpy(buffer, PyBytes_AS_STRING(result.ptr()), got);
    return got;
}
