// The extension module recdump._recdump: payloads of record files as bytes,
// and writing them with recpack's guarantees. The package recdump re-exports
// it (src/python/recdump).
#include <fcntl.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "index/build_index.h"
#include "index/index_file.h"
#include "io/back_end.h"
#include "io/descriptor.h"
#include "io/descriptor_source.h"
#include "io/file.h"
#include "io/interrupt_check.h"
#include "io/mode.h"
#include "payload_reader.h"
#include "python_source.h"
#include "query/condition.h"
#include "records/reader_settings.h"
#include "records/record_format.h"
#include "records/record_place.h"
#include "writing/write_record_file.h"

namespace py = pybind11;

namespace {

// recdump.Error, defined in Python (recdump/_error.py) so it pickles between
// processes by name; set when the module loads and kept for the process's
// life (never released after the interpreter has gone).
py::handle error_class;

// recdump.Stretch, recdump.SalvageSummary and recdump.SalvageWarning
// (recdump/_salvage.py), held as error_class is.
py::handle stretch_class;
py::handle summary_class;
py::handle warning_class;

[[noreturn]] void raise_error(const std::string& message, const std::string& path) {
    PyErr_SetObject(error_class.ptr(), error_class(message, path).ptr());
    throw py::error_already_set();
}

// A path as str, bytes or os.PathLike, in the file system's encoding.
std::string path_text(const py::object& path) {
    py::object name = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!name) throw py::error_already_set();
    if (PyUnicode_Check(name.ptr()))
        name = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(name.ptr()));
    if (!name) throw py::error_already_set();
    return std::string(py::bytes(name));
}

// The back end a format name asks for; None leaves it to the file's name.
std::optional<IO::Back_end_choice> back_end_named(const std::optional<std::string>& format) {
    if (!format) return std::nullopt;
    if (const std::optional<IO::Back_end_choice> named = IO::back_end_named(*format)) return named;
    throw py::value_error("unknown format '" + *format + "', expected one of " +
                          IO::back_end_names);
}

// How the records are framed: strictly, or salvaged as recdump --salvage
// (salvage=True or "values": payloads must be MessagePack),
// --salvage-unverified ("unverified") or --salvage-any ("any") frames them.
Records::Reader_settings framing(const py::handle& salvage) {
    Records::Reader_settings settings;
    if (salvage.is_none() || salvage.ptr() == Py_False) return settings;
    settings.mode = Records::Reader_settings::Mode::salvage;
    if (salvage.ptr() == Py_True) return settings;
    if (py::isinstance<py::str>(salvage)) {
        const std::string name = salvage.cast<std::string>();
        if (name == "values") return settings;
        if (name == "unverified") {
            settings.salvage.unverified = true;
            return settings;
        }
        if (name == "any") {
            settings.salvage.check_values = false;
            return settings;
        }
    }
    throw py::value_error("salvage must be False, True (or 'values'), 'unverified' or 'any', not " +
                          std::string(py::repr(salvage)));
}

const char* kind_name(Records::Salvage_stretch::Kind kind) {
    switch (kind) {
        case Records::Salvage_stretch::Kind::compressed:
            return "compressed";
        case Records::Salvage_stretch::Kind::plain:
            return "plain";
        case Records::Salvage_stretch::Kind::decompressed:
            break;
    }
    return "decompressed";
}

py::object stretch_object(const Records::Salvage_stretch& stretch, const std::string& path) {
    const bool compressed = stretch.kind == Records::Salvage_stretch::Kind::compressed;
    const auto or_none = [&](std::uint64_t value) {
        return stretch.resumes ? py::object(py::int_(value)) : py::object(py::none());
    };
    return stretch_class(py::arg("path") = path, py::arg("kind") = kind_name(stretch.kind),
                         py::arg("start") = stretch.from, py::arg("end") = stretch.to,
                         py::arg("reason") = stretch.reason,
                         py::arg("stored_bytes") = compressed ? stretch.to - stretch.from : 0,
                         py::arg("lost_bytes") = stretch.lost_bytes,
                         py::arg("resume_offset") = or_none(stretch.resume_offset),
                         py::arg("resume_index") = or_none(stretch.resume_index),
                         py::arg("searched") = stretch.searched, py::arg("text") = stretch.text);
}

py::object summary_object(const Records::Salvage_tally& tally) {
    return summary_class(
        py::arg("stretches") = tally.stretches, py::arg("stored_bytes") = tally.stored_bytes,
        py::arg("lost_bytes") = tally.lost_bytes, py::arg("compressed") = tally.compressed,
        py::arg("unverified_records") = tally.unverified_records,
        py::arg("unverified") = tally.unverified);
}

// SalvageSummary.text: the records layer's wording.
std::string summary_text(std::uint64_t stretches, std::uint64_t stored_bytes,
                         std::uint64_t lost_bytes, bool compressed,
                         std::uint64_t unverified_records, bool unverified) {
    return Records::summary_text(
        {stretches, stored_bytes, lost_bytes, compressed, unverified_records, unverified});
}

bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

constexpr unsigned max_threads = 1024;

unsigned thread_count(const std::optional<long long>& threads) {
    if (!threads) return 1;  // engines run files side by side; a thread each
    if (*threads < 1 || *threads > static_cast<long long>(max_threads))
        throw py::value_error("threads must be a whole number from 1 to " +
                              std::to_string(max_threads));
    return static_cast<unsigned>(*threads);
}

// Set on a thread while it reads for Python with the GIL released: only
// there may an interrupted read turn to the interpreter.
thread_local bool reading_for_python = false;

// IO's interrupt check. Python's handlers only note a signal, so a read that
// one interrupts runs them (with the GIL) before it reads on: Ctrl-C's
// KeyboardInterrupt then ends the read, set on this thread and raised once
// the read has returned. Off the main thread no handler runs, and it reads on.
bool python_interrupted() noexcept {
    if (!reading_for_python) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

// Runs `work` with the GIL released, as a read for Python; an exception the
// interrupt check left set (KeyboardInterrupt) is raised after it.
template <class Work>
void read_unlocked(Work&& work) {
    {
        py::gil_scoped_release release;
        struct Reading {
            Reading() noexcept { reading_for_python = true; }
            ~Reading() { reading_for_python = false; }
        } reading;
        work();
    }
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
}

// Forks so far in this process's line: a child counts one more than its
// parent did when it forked.
std::atomic<unsigned> forks{0};

void count_fork() noexcept {
    forks.fetch_add(1, std::memory_order_relaxed);
}

// The iterator recdump.open() returns. Each batch is read with the GIL
// released; its payloads become bytes objects afterwards (passed through
// `decode` when one is given, as values() does), and a failure is raised
// once the complete records before it have been yielded, then again on
// every later call. In a child forked while it was open, the reader has
// lost its threads and shares the parent's file offset: iterating there
// raises RuntimeError, and the child's copy is left as it is, never taken
// apart.
//
// Salvaging, each stretch skipped joins `salvaged` as a recdump.Stretch
// once the records before it have been yielded (one that the batches read
// past, before records never asked for, is not told, as recdump -n stops
// before it), and the read warns once with recdump.SalvageWarning when
// anything was told: at its clean end, or when it is closed or dropped
// before. A failure raises instead.
class Payload_iterator {
public:
    using Opener = std::function<std::unique_ptr<Payload_reader>()>;

    // `open` runs with the GIL released. A Python stream's own exception,
    // left in `stream_failure`, is raised in place of the failure it causes.
    Payload_iterator(std::string path, bool salvaging, const Opener& open,
                     std::shared_ptr<py::object> stream_failure = nullptr)
        : path(std::move(path)),
          generation(forks.load(std::memory_order_relaxed)),
          stream_failure(std::move(stream_failure)),
          salvaging(salvaging) {
        std::string failure;
        // Opening can wait (a FIFO without a writer, a writer's lock).
        read_unlocked([&] {
            try {
                reader = open();
            } catch (const std::exception& error) {
                failure = error.what();
            }
        });
        if (!reader) raise_failure(failure);
        shown.compressed = reader->get_tally().compressed;
    }

    ~Payload_iterator() {
        if (is_forked()) {
            static_cast<void>(reader.release());
            return;
        }
        if (!salvaging || warned || shown.stretches == 0 || is_finalizing()) return;
        // Dropped before its end: the warning, without disturbing an
        // exception on its way.
        py::error_scope kept;
        try {
            warn();
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("recdump.Records");
        } catch (...) {
        }
    }

    Payload_iterator(const Payload_iterator&) = delete;
    Payload_iterator& operator=(const Payload_iterator&) = delete;

    // The next payload, or null (no Python error set) at the clean end.
    PyObject* next() {
        // First: a fork may have copied a busy flag from another thread.
        if (is_forked())
            throw std::runtime_error(
                "the record iterator was opened before a fork, in the parent process; open the "
                "file again in this one");
        if (busy) throw py::value_error("the record iterator is already running in another thread");
        for (;;) {
            if (index < reader->get_count()) {
                std::size_t length = 0;
                const unsigned char* payload = reader->get_payload(index++, length);
                PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload),
                                                            static_cast<Py_ssize_t>(length));
                if (bytes == nullptr) throw py::error_already_set();
                return decoded(bytes);
            }
            publish();
            if (reader->is_done()) {
                if (reader->is_failed()) raise_failure(reader->get_failure());
                warn();
                return nullptr;
            }
            if (reader->has_large()) {
                py::object large = next_large();
                if (large) return decoded(large.release().ptr());
                continue;
            }
            run_unlocked([this] {
                reader->fill();
                index = 0;
            });
        }
    }

    const std::string& index_note() const noexcept { return reader->get_index_note(); }

    void close() {
        if (is_forked()) return;
        if (busy) throw py::value_error("the record iterator is already running in another thread");
        reader->close();
        index = 0;
        warn();
    }

    // Each payload becomes what `how` returns for it; None leaves it bytes.
    void set_decode(py::object how) { decode = how.is_none() ? py::object() : std::move(how); }

    // The stretches skipped so far, growing as the read goes.
    const py::list& get_salvaged() const noexcept { return salvaged; }

    // A recdump.SalvageSummary of them; None when not salvaging.
    py::object get_summary() const { return salvaging ? summary_object(shown) : py::none(); }

private:
    // The payload as the caller wants it: bytes, or what `decode` makes of
    // them. Takes the reference to `bytes`.
    PyObject* decoded(PyObject* bytes) {
        if (!decode) return bytes;
        PyObject* value = PyObject_CallOneArg(decode.ptr(), bytes);
        Py_DECREF(bytes);
        if (value == nullptr) throw py::error_already_set();
        return value;
    }

    // The reader's new stretches, all before the record it reads next.
    void publish() {
        for (const Records::Salvage_stretch& stretch : reader->get_stretches()) {
            salvaged.append(stretch_object(stretch, path));
            ++shown.stretches;
            if (stretch.kind == Records::Salvage_stretch::Kind::compressed)
                shown.stored_bytes += stretch.to - stretch.from;
            shown.lost_bytes += stretch.lost_bytes;
        }
        reader->clear_stretches();
        // Records from unverified data come just before their unit's
        // stretch, so at a stretch the tally has counted those yielded.
        shown.unverified = reader->get_tally().unverified;
        shown.unverified_records = reader->get_tally().unverified_records;
    }

    // Damage is never passed over in silence: once a salvaged read skipped
    // anything, its end or its closing warns, naming the file.
    void warn() {
        if (!salvaging || warned || shown.stretches == 0) return;
        warned = true;
        const py::object warning = warning_class(
            Records::summary_text(shown) + Records::file_text(&path), summary_object(shown), path);
        // Attributed to the caller's line, as warnings.warn() in Python would be.
        py::module_::import("warnings").attr("warn")(warning, py::arg("stacklevel") = 1);
    }

    // The payload is read straight into the bytes object. Data that ends
    // inside a payload too large for memory is a truncated file, not a
    // MemoryError.
    py::object next_large() {
        const std::uint32_t length = reader->get_large_length();
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
        if (bytes == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
            PyErr_Clear();
            run_unlocked([this] { reader->pass_large(); });
            raise_failure(reader->get_failure());
        }
        py::bytes payload = py::reinterpret_steal<py::bytes>(bytes);
        auto* to = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes));
        bool selected = true;
        run_unlocked([&] {
            reader->read_large(to);
            if (!reader->is_failed()) selected = reader->selects(to, length);
        });
        if (reader->is_failed()) raise_failure(reader->get_failure());
        if (!selected) return py::object();
        return std::move(payload);
    }

    [[noreturn]] void raise_failure(const std::string& failure) {
        warned = true;  // the failure says it
        if (stream_failure && *stream_failure) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(stream_failure->ptr())),
                            stream_failure->ptr());
            throw py::error_already_set();
        }
        raise_error(failure, path);
    }

    template <class Work>
    void run_unlocked(Work work) {
        busy = true;
        try {
            read_unlocked(work);
        } catch (...) {
            busy = false;
            throw;
        }
        busy = false;
    }

    bool is_forked() const noexcept { return generation != forks.load(std::memory_order_relaxed); }

    std::string path;
    unsigned generation;                         // forks when opened
    std::shared_ptr<py::object> stream_failure;  // of a Python stream, else null
    std::unique_ptr<Payload_reader> reader;
    std::size_t index = 0;
    bool busy = false;
    bool salvaging;
    bool warned = false;
    py::list salvaged;             // recdump.Stretch objects
    Records::Salvage_tally shown;  // what `salvaged` holds, and whether the file is compressed
    py::object decode;             // null, or what values() makes of a payload
};

// What a stream is called in messages: its name when it has a text one.
std::string stream_name(const py::object& stream, const std::string& otherwise) {
    const py::object name = py::getattr(stream, "name", py::none());
    return py::isinstance<py::str>(name) ? name.cast<std::string>() : otherwise;
}

// The stream's descriptor, or nothing when it has none (io.BytesIO).
std::optional<int> stream_descriptor(const py::object& stream) {
    if (!py::hasattr(stream, "fileno")) return std::nullopt;
    try {
        return stream.attr("fileno")().cast<int>();
    } catch (py::error_already_set& error) {
        if (!error.matches(py::module_::import("io").attr("UnsupportedOperation"))) throw;
        return std::nullopt;
    }
}

// A record number of start= or stop=: None for the default.
std::uint64_t record_number(const std::optional<long long>& number, const char* name,
                            std::uint64_t otherwise) {
    if (!number) return otherwise;
    if (*number < 0) throw py::value_error(std::string(name) + " must not be negative");
    return static_cast<std::uint64_t>(*number);
}

// The line recdump prints for an index it does not use, as a RuntimeWarning.
void warn_index(const std::string& note) {
    if (note.empty()) return;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, note.c_str(), 1) != 0) throw py::error_already_set();
}

// The condition of where=, compiled; its syntax error is a ValueError.
std::shared_ptr<const Query::Condition> condition_of(const std::optional<std::string>& where) {
    if (!where) return nullptr;
    try {
        return std::make_shared<const Query::Condition>(*where);
    } catch (const Query::Syntax_error& error) {
        throw py::value_error(std::string("where: ") + error.what());
    }
}

std::unique_ptr<Payload_reader> with_where(std::unique_ptr<Payload_reader> reader,
                                           const std::shared_ptr<const Query::Condition>& where) {
    if (where) reader->set_where(std::make_unique<Query::Condition>(*where));
    return reader;
}

std::unique_ptr<Payload_iterator> open_records(const py::object& source,
                                               const std::optional<std::string>& format,
                                               const std::optional<long long>& threads,
                                               const py::object& salvage,
                                               const std::optional<std::string>& where_text,
                                               const std::optional<long long>& start,
                                               const std::optional<long long>& stop) {
    const std::optional<IO::Back_end_choice> back_end = back_end_named(format);
    const unsigned count = thread_count(threads);
    const std::shared_ptr<const Query::Condition> where = condition_of(where_text);
    const Records::Reader_settings settings = framing(salvage);
    const bool salvaging = settings.mode == Records::Reader_settings::Mode::salvage;
    const Record_range range{record_number(start, "start", 0),
                             record_number(stop, "stop", UINT64_MAX)};
    if (PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr()) ||
        py::hasattr(source, "__fspath__")) {
        std::string path = path_text(source);
        auto records = std::make_unique<Payload_iterator>(path, salvaging, [&] {
            return with_where(
                std::make_unique<Payload_reader>(path, back_end, count, settings, range), where);
        });
        warn_index(records->index_note());
        return records;
    }
    if (const std::optional<int> descriptor = stream_descriptor(source)) {
        // Our own descriptor: closing it leaves the stream's open.
        IO::Descriptor own(::fcntl(*descriptor, F_DUPFD_CLOEXEC, 0));
        if (!own) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        std::string name = stream_name(source, "descriptor " + std::to_string(*descriptor));
        return std::make_unique<Payload_iterator>(name, salvaging, [&] {
            return with_where(std::make_unique<Payload_reader>(
                                  std::make_unique<IO::Descriptor_source>(std::move(own)), back_end,
                                  name, count, settings, range),
                              where);
        });
    }
    if (!py::hasattr(source, "readinto") && !py::hasattr(source, "read"))
        throw py::type_error(
            "open() takes a path or a binary stream (with fileno(), readinto() "
            "or read()), not " +
            std::string(py::str(source.get_type().attr("__name__"))));
    auto failure = std::make_shared<py::object>();
    auto stream = std::make_unique<Python_source>(source, failure);
    std::string name = stream_name(source, "stream");
    // One thread: only the caller's may wait for the GIL.
    return std::make_unique<Payload_iterator>(
        name, salvaging,
        [&] {
            return with_where(std::make_unique<Payload_reader>(std::move(stream), back_end, name, 1,
                                                               settings, range),
                              where);
        },
        failure);
}

// values(): the same iterator, each payload passed through `decode`.
std::unique_ptr<Payload_iterator> open_decoded(
    const py::object& source, const std::optional<std::string>& format,
    const std::optional<long long>& threads, const py::object& salvage,
    const std::optional<std::string>& where, const py::object& decode,
    const std::optional<long long>& start, const std::optional<long long>& stop) {
    std::unique_ptr<Payload_iterator> records =
        open_records(source, format, threads, salvage, where, start, stop);
    records->set_decode(decode);
    return records;
}

// follow(): the file read as it grows, each payload through `decode`
// unless it is None.
std::unique_ptr<Payload_iterator> follow_records(const py::object& source,
                                                 const std::optional<std::string>& format,
                                                 const std::string& by, bool retry,
                                                 const std::optional<long long>& pid,
                                                 const py::object& decode) {
    const std::optional<IO::Back_end_choice> back_end = back_end_named(format);
    IO::Follow follow;
    if (by == "name")
        follow.by = IO::Follow::By::name;
    else if (by != "descriptor")
        throw py::value_error("by must be 'descriptor' or 'name'");
    follow.retry = retry;
    if (pid) {
        if (*pid < 1 || *pid > std::numeric_limits<pid_t>::max())
            throw py::value_error("pid must be a process id, a whole number from 1");
        follow.pid = static_cast<pid_t>(*pid);
    }
    std::string path = path_text(source);
    auto records = std::make_unique<Payload_iterator>(
        path, false, [&] { return std::make_unique<Payload_reader>(path, back_end, follow); });
    records->set_decode(decode);
    return records;
}

// Payloads are collected with the GIL held and written without it, in
// blocks of about this size; a larger payload is written from its own
// buffer.
constexpr std::size_t write_block = std::size_t{1} << 20;

// A payload's bytes, borrowed from a bytes-like object while it lives.
class Borrowed_buffer {
public:
    explicit Borrowed_buffer(py::handle item) {
        if (PyObject_GetBuffer(item.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~Borrowed_buffer() { PyBuffer_Release(&view); }
    Borrowed_buffer(const Borrowed_buffer&) = delete;
    Borrowed_buffer& operator=(const Borrowed_buffer&) = delete;

    const unsigned char* data() const noexcept {
        return static_cast<const unsigned char*>(view.buf);
    }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view.len); }

private:
    Py_buffer view{};
};

// The iterator's next item, or null at its end.
py::object next_item(py::handle items) {
    PyObject* item = PyIter_Next(items.ptr());
    if (item == nullptr && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// Writes `first` (unless null), then the rest of `items`.
void write_payloads(py::object first, py::handle items, IO::File& file) {
    // Whole records, each announced, with their sizes.
    std::string block;
    std::vector<std::uint64_t> sizes;
    block.reserve(write_block + Records::length_size);
    const auto flush = [&] {
        py::gil_scoped_release release;
        const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
        for (const std::uint64_t size : sizes) {
            file.begin_record(size);
            file.write(bytes, static_cast<unsigned int>(size));
            bytes += size;
        }
        block.clear();
        sizes.clear();
    };
    for (py::object item = std::move(first); item; item = next_item(items)) {
        Borrowed_buffer payload(item);
        unsigned char field[Records::length_size];
        if (!Records::encode_length(payload.size(), field))
            throw py::value_error("a payload of " + std::to_string(payload.size()) +
                                  " bytes is longer than a record holds (" +
                                  std::to_string(Records::max_length) + " bytes)");
        if (payload.size() >= write_block) {
            if (!block.empty()) flush();
            py::gil_scoped_release release;
            file.begin_record(sizeof field + payload.size());
            file.write(field, sizeof field);
            file.write(payload.data(), static_cast<unsigned int>(payload.size()));
            continue;
        }
        block.append(reinterpret_cast<const char*>(field), sizeof field);
        block.append(reinterpret_cast<const char*>(payload.data()), payload.size());
        sizes.push_back(sizeof field + payload.size());
        if (block.size() >= write_block) flush();
    }
    if (!block.empty()) flush();
}

void write_file(const py::object& target, const py::iterable& payloads, bool append) {
    const std::string path = path_text(target);
    const py::iterator items = py::iter(payloads);
    // The file is locked only once the first payload has come (or none
    // will), as recpack does: a generator that reads the file has taken its
    // snapshot by then, and a reader it opens later does not wait for this
    // process's own lock (IO::Held_lock).
    py::object first = next_item(items);
    std::string failure;
    {
        py::gil_scoped_release release;
        try {
            Writing::write_record_file(path, append ? IO::append : IO::write, [&](IO::File& file) {
                py::gil_scoped_acquire acquire;
                write_payloads(std::move(first), items, file);
            });
        } catch (const py::error_already_set&) {
            throw;  // the payloads' own failure, the file left as it was
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (!failure.empty()) raise_error(failure, path);
}

// Runs `work` on the file at `path` with the GIL released; its failure is
// raised as recdump.Error (or the OSError of its errno).
template <class Work>
void on_file(const std::string& path, Work&& work) {
    std::string failure;
    read_unlocked([&] {
        try {
            work();
        } catch (const std::bad_alloc&) {
            failure = "[main()] - Error: [Memory error] - Description: [Out of memory]";
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    if (!failure.empty()) raise_error(failure, path);
}

std::uint64_t count_file(const py::object& source, const std::optional<std::string>& format,
                         const std::optional<long long>& threads) {
    const std::optional<IO::Back_end_choice> back_end = back_end_named(format);
    const unsigned count = thread_count(threads);
    const std::string path = path_text(source);
    std::uint64_t records = 0;
    std::string note;
    on_file(path, [&] { records = count_records(path, back_end, count, note); });
    warn_index(note);
    return records;
}

void index_file(const py::object& source, const std::optional<std::string>& format,
                const std::optional<long long>& threads, const std::optional<long long>& spacing) {
    const std::optional<IO::Back_end_choice> back_end = back_end_named(format);
    const unsigned count = thread_count(threads);
    if (spacing && *spacing < 1) throw py::value_error("spacing must be at least 1 byte");
    const std::string path = path_text(source);
    on_file(path, [&] {
        Index::make_index(
            path, back_end.value_or(IO::Back_end_choice{IO::back_end_for(path), false}), count,
            spacing ? static_cast<std::uint64_t>(*spacing) : Index::default_spacing);
    });
}

// A fresh index's totals and checkpoints, (records, decoded bytes, [(record,
// decoded offset), ...]), or None without one (warning when one exists but
// cannot be used).
py::object index_checkpoints(const py::object& source, const std::optional<std::string>& format) {
    const std::optional<IO::Back_end_choice> back_end = back_end_named(format);
    const std::string path = path_text(source);
    Index::Lookup lookup;
    on_file(path, [&] {
        IO::File file(path, back_end.value_or(IO::Back_end_choice{IO::back_end_for(path), false}));
        lookup = Index::look_up(path, file);
    });
    if (!lookup.problem.empty()) warn_index(Index::unused_text(path, lookup.problem));
    if (!lookup.index) return py::none();
    py::list points;
    for (const Index::Checkpoint& point : lookup.index->checkpoints)
        points.append(py::make_tuple(point.index, point.offset));
    return py::make_tuple(lookup.index->records, lookup.index->decoded_bytes, points);
}

// tp_iternext of Records, in place of pybind11's general method call: the
// per-record path of every for loop over a file.
PyObject* next_payload(PyObject* self) noexcept {
    try {
        return py::cast<Payload_iterator&>(py::handle(self)).next();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

}  // namespace

PYBIND11_MODULE(_recdump, module) {
    module.doc() = "Record files of MessagePack payloads: the reader and writer of recdump";
    error_class = py::object(py::module_::import("recdump._error").attr("Error")).release();
    module.attr("Error") = error_class;
    const py::module_ salvage = py::module_::import("recdump._salvage");
    stretch_class = py::object(salvage.attr("Stretch")).release();
    summary_class = py::object(salvage.attr("SalvageSummary")).release();
    warning_class = py::object(salvage.attr("SalvageWarning")).release();

    py::class_<Payload_iterator> records(
        module, "Records",
        "Iterator over the records of one record file: the payloads as bytes\n"
        "(open()), or their values (values())");
    records.def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](Payload_iterator& self) {
                 PyObject* payload = self.next();
                 if (payload == nullptr) throw py::stop_iteration();
                 return py::reinterpret_steal<py::object>(payload);
             })
        .def("close", &Payload_iterator::close,
             "Close the file; iteration ends. A salvaged read that skipped anything warns\n"
             "here if it has not yet (recdump.SalvageWarning).")
        .def_property_readonly(
            "salvaged", &Payload_iterator::get_salvaged,
            "The stretches a salvaged read skipped so far, as recdump.Stretch, in order;\n"
            "one joins the list once the records before it have been yielded, before\n"
            "the record after it. The list grows as the read goes; empty without salvage.")
        .def_property_readonly(
            "salvage_summary", &Payload_iterator::get_summary,
            "recdump.SalvageSummary of the stretches in salvaged, with the counts and\n"
            "text of recdump --salvage's last line; false while nothing was skipped.\n"
            "None without salvage.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Payload_iterator& self, const py::args&) { self.close(); });

    module.def("open", &open_records, py::arg("path"), py::arg("format") = py::none(),
               py::arg("threads") = py::none(), py::arg("salvage") = false,
               py::arg("where") = py::none(), py::arg("start") = py::none(),
               py::arg("stop") = py::none(),
               "Iterate over the payloads of the record file at path, as bytes.\n\n"
               "path may also be a binary stream: one with fileno() is read through its\n"
               "descriptor, others through readinto() or read(); their format is detected\n"
               "from the first bytes unless named.\n\n"
               "format: 'plain', 'gz', 'bz2', 'zst', 'xz', 'lz4', or 'auto' (from the first\n"
               "bytes); default: from the file name, as recdump.\n"
               "threads: bzip2, xz and zstd decoding threads, 1 to 1024 (default 1).\n"
               "salvage: False (default) raises recdump.Error after the complete records\n"
               "before any damage. True (or 'values') reads as recdump --salvage: damaged\n"
               "stretches are skipped and the records that check (payloads of one\n"
               "MessagePack value) yielded; 'unverified' as --salvage-unverified, which\n"
               "also yields those decoded from a unit that failed its check; 'any' as\n"
               "--salvage-any, for payloads of any kind. What was skipped is in .salvaged and "
               ".salvage_summary, and a read\n"
               "that skipped anything warns with recdump.SalvageWarning at its end.\n"
               "where: a condition as recdump --where takes it ('.level == \"error\"'):\n"
               "only the payloads whose value it selects, decided in C++ without the GIL;\n"
               "one outside the language is a ValueError, a payload that is no MessagePack\n"
               "value a recdump.Error.\n"
               "start, stop: only the records [start, stop) of the file, counted from 0\n"
               "before where; a fresh index beside the file (recdump.index()) lets a strict\n"
               "reading start at its last checkpoint before start; one that cannot be used\n"
               "is a RuntimeWarning.");
    module.def("count", &count_file, py::arg("path"), py::arg("format") = py::none(),
               py::arg("threads") = py::none(),
               "The number of records of the file at path: from a fresh index's totals,\n"
               "else by reading it. Raises recdump.Error for a damaged file.");
    module.def("index", &index_file, py::arg("path"), py::arg("format") = py::none(),
               py::arg("threads") = py::none(), py::arg("spacing") = py::none(),
               "Write the index path.rdx of the file at path, as recdump --index does,\n"
               "a checkpoint every spacing decompressed bytes (default 8 MiB).\n"
               "Raises recdump.Error for a damaged file, which then keeps no index.");
    module.def("_checkpoints", &index_checkpoints, py::arg("path"), py::arg("format") = py::none());
    module.def("_open_decoded", &open_decoded, py::arg("path"), py::arg("format"),
               py::arg("threads"), py::arg("salvage"), py::arg("where"), py::arg("decode"),
               py::arg("start") = py::none(), py::arg("stop") = py::none(),
               "open() with each payload passed through decode: what values() returns");
    module.def(
        "check_condition", [](const std::string& where) { condition_of(where); }, py::arg("where"),
        "Raise ValueError when where is no condition recdump --where takes.");
    module.def(
        "_check_salvage", [](const py::object& salvage) { static_cast<void>(framing(salvage)); },
        py::arg("salvage"), "Raises open()'s ValueError for a salvage value it refuses");
    module.def("_summary_text", &summary_text, py::arg("stretches"), py::arg("stored_bytes"),
               py::arg("lost_bytes"), py::arg("compressed"), py::arg("unverified_records"),
               py::arg("unverified"),
               "recdump --salvage's summary line for these counts, without 'recdump: '");
    module.def("_follow", &follow_records, py::arg("path"), py::arg("format"), py::arg("by"),
               py::arg("retry"), py::arg("pid"), py::arg("decode"),
               "recdump.follow()'s iterator, each payload passed through decode unless it\n"
               "is None");
    reinterpret_cast<PyTypeObject*>(records.ptr())->tp_iternext = next_payload;
    IO::set_interrupt_check(python_interrupted);
    if (const int error = pthread_atfork(nullptr, nullptr, count_fork))
        throw std::system_error(error, std::generic_category());
    module.def("write", &write_file, py::arg("path"), py::arg("payloads"),
               py::arg("append") = false,
               "Write the bytes-like payloads as the record file at path, stored as its name\n"
               "says, with recpack's guarantees: replaced as one step, or with append=True\n"
               "added after a clean end; on any failure the file keeps what it held.");
}
