#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "support.h"

namespace test {

extern const std::string recdump;
extern const std::string recpack;

// The three ways a record file is stored, by name.
extern const char* const kinds[3];

// A temporary directory with recpack and recdump at hand.
class Recpack_test : public Temp_dir_test {
protected:
    Run_result pack(const std::string& file, const std::string& input, bool append = false);
    // recdump's hex output; fails the test unless it exits 0.
    std::string dump(const std::string& file);
    Run_result dump_result(const std::string& file);
    // Names in the directory other than `known`: leftovers.
    std::vector<std::string> other_files(const std::vector<std::string>& known);
};

// stat(2) of a path; fails the test when it fails.
struct stat status_of(const std::string& path);

}  // namespace test
