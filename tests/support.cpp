#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bzip2_builder.h"
#include "io/file.h"
#include "io/make_decoder.h"
#include "records/record_format.h"

namespace test {

std::string overrun_hint(std::uint64_t length) {
    return "; its length field announces " + std::to_string(length) +
           " bytes, more than the data holds: the file may be cut short or damaged (see "
           "--salvage), or not a record file";
}

// Spaces are dropped before pairing, so "0a ff" and "0 aff" both give the bytes 10 and 255. Empty
// text gives no bytes.
Bytes from_hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + text);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::size_t used = 0;
        const int byte = std::stoi(digits.substr(i, 2), &used, 16);
        // stoi stops at the first character that is not a digit: "4g" parses as 4 with used at 1,
        // and is refused here. A pair with no leading digit, such as "zz", makes stoi itself throw
        // invalid_argument.
        if (used != 2 || byte < 0) throw std::invalid_argument("not hex: " + text);
        bytes.push_back(static_cast<unsigned char>(byte));
    }
    return bytes;
}

Bytes record(const Bytes& payload) {
    Bytes bytes(Records::length_size + payload.size());
    Records::encode_length(payload.size(), bytes.data());
    std::copy(payload.begin(), payload.end(),
              bytes.begin() + static_cast<long>(Records::length_size));
    return bytes;
}

Bytes records(const std::vector<Bytes>& payloads) {
    Bytes bytes;
    for (const Bytes& payload : payloads) {
        const Bytes one = record(payload);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// Counts the entries of /proc/self/task, one per live thread, so the caller's own thread is
// included. A result of 0 means the directory could not be opened.
std::size_t thread_count() {
    // ThreadSanitizer starts a thread of its own with the first one: it is
    // there before anything is counted.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    static_cast<void>(warmed);
    std::size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

// Values wrap after 255: size 4 from start 254 gives 254, 255, 0, 1.
Bytes counting(std::size_t size, unsigned start) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), static_cast<unsigned char>(start));
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes noise(std::size_t size, std::uint64_t seed) {
    Bytes bytes(size);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (unsigned char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

Bytes sample(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<unsigned char>(i % 7 == 0 ? (state >> 16) & 0x0F : i % 13);
    }
    return bytes;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::size_t Failing_source::read(unsigned char* buffer, std::size_t max) {
    if (at == good) throw IO::Read_failure(EIO);
    const std::size_t n = std::min(max, good - at);
    std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    return n;
}

void write_through(const std::string& path, const Bytes& bytes, IO::mode_t mode) {
    IO::File file(path, mode);
    file.write(bytes.data(), static_cast<unsigned>(bytes.size()));
    file.close_checked();
}

Bytes gzip(const Bytes& data) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The single deflate call below has to finish the stream, so the buffer must hold the worst
    // case from the start; it is cut to total_out afterwards.
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

Bytes bzip2(const Bytes& data) {
    return compress(data, 9);
}

// The decoder is made from the source member, so source has to be declared before decoder in the
// class.
Memory_decoder::Memory_decoder(const Bytes& bytes, IO::Back_end back_end, const std::string& name)
    : source(bytes.data(), bytes.size()), decoder(IO::make_decoder(back_end, source, name)) {}

std::unique_ptr<IO::File> memory_file(const Bytes& bytes, IO::Back_end back_end,
                                      const std::string& name) {
    return std::make_unique<IO::File>(
        std::make_unique<IO::Memory_source>(bytes.data(), bytes.size()), back_end, name);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void Temp_dir_test::SetUp() {
    char pattern[] = "/tmp/recdump-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir = made;
}

void Temp_dir_test::TearDown() {
    std::filesystem::remove_all(dir);
}

// Output goes to files rather than pipes, so the child cannot block on a full pipe while the
// parent waits for it. With stdout_path set, output goes to that file, which is kept, and the
// result's out stays empty.
Run_result run(const std::string& program, const std::vector<std::string>& args,
               const Run_options& options) {
    char out_name[] = "/tmp/recdump-out-XXXXXX";
    char err_name[] = "/tmp/recdump-err-XXXXXX";
    char in_name[] = "/tmp/recdump-in-XXXXXX";
    const int out_fd = options.stdout_path.empty()
                           ? mkstemp(out_name)
                           : open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = mkstemp(err_name);
    const int in_fd = mkstemp(in_name);
    if (out_fd < 0 || err_fd < 0 || in_fd < 0) throw std::runtime_error("cannot make temp files");
    if (options.has_stdin) {
        if (write(in_fd, options.stdin_data.data(), options.stdin_data.size()) !=
            static_cast<ssize_t>(options.stdin_data.size()))
            throw std::runtime_error("cannot write stdin file");
        // The child shares this descriptor's offset, which the write left at the end; without the
        // rewind it would read nothing.
        lseek(in_fd, 0, SEEK_SET);
    }

    std::vector<char*> argv;
    // These pointers refer to the strings in args, and execv needs the null that ends the list.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        dup2(options.has_stdin ? in_fd : open("/dev/null", O_RDONLY), 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (options.address_limit != 0) {
            const rlimit limit{options.address_limit, options.address_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        // Set after /dev/null is opened and the descriptors are duplicated, since a low limit
        // could make those calls fail. Both limits carry over through execv.
        if (options.open_files_limit != 0) {
            const rlimit limit{options.open_files_limit, options.open_files_limit};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // From here a relative program path is looked up in the new directory. _exit leaves
        // without flushing the stdio buffers copied from the parent.
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 also reports this one child's resource usage, from which the peak memory is taken.
    wait4(child, &status, 0, &usage);
    close(out_fd);
    close(err_fd);
    close(in_fd);

    Run_result result;
    result.out = options.stdout_path.empty() ? read_file(out_name) : std::string();
    result.err = read_file(err_name);
    // Death by a signal is reported the way a shell does it: signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.max_rss_kb = usage.ru_maxrss;
    if (options.stdout_path.empty()) std::remove(out_name);
    std::remove(err_name);
    std::remove(in_name);
    return result;
}

bool shell(const std::string& command) {
    const int status = std::system(command.c_str());
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) ADD_FAILURE() << "failed: " << command;
    return ok;
}

}  // namespace test
