#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A fuzz input written to a file of this process whose name ends in the
// given suffix, so that the file layer picks its back end from it. The file
// is removed when the object goes.
class Input_file {
public:
    Input_file(const std::uint8_t* data, std::size_t size, const char* suffix);
    ~Input_file();

    Input_file(const Input_file&) = delete;
    Input_file& operator=(const Input_file&) = delete;

    const std::string& get_path() const noexcept { return path; }

private:
    std::string path;
};

// What reading a whole file delivered, and whether it ended cleanly.
struct Read_result {
    std::vector<unsigned char> bytes;  // of the requests served
    bool clean;
    unsigned last_request;  // the request that ended the reading
};

// Reads the whole file through IO::File in requests of the given sizes, in
// turn, until the end of the data or an error. Exactly one of the two must
// happen, with a framed message for an error; anything else aborts.
Read_result read_all(const std::string& path, const std::uint8_t* sizes, std::size_t count);

// Splits an input into request sizes (its first bytes, at most four) and the
// file's bytes, then checks that reading the file through the file layer
// agrees with what `decode` makes of the same bytes in one go: invalid data
// never ends cleanly; of valid data, what was delivered is a prefix of the
// decoded bytes, all of them at a clean end, and a failure comes only in the
// last request, where the data ran out. `decode` returns false when the data
// is not valid.
void check_against_one_shot(const std::uint8_t* data, std::size_t size, const char* suffix,
                            bool (*decode)(const std::uint8_t*, std::size_t,
                                           std::vector<unsigned char>&));
