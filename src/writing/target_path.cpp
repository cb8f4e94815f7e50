#include "writing/target_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "system_error.h"

namespace Writing {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int max_links = 40;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The link's contents, or "" when it cannot be read.
std::string read_link(const std::string& path, std::size_t size_hint) {
    std::vector<char> text(size_hint + 2);
    for (;;) {
        const ssize_t got = ::readlink(path.c_str(), text.data(), text.size());
        if (got < 0) return std::string();
        // A full buffer may hold a cut-off link, so it counts as too small: with a hint of 0 the
        // sizes tried are 2, 4, 8 and so on.
        if (static_cast<std::size_t>(got) < text.size())
            return std::string(text.data(), static_cast<std::size_t>(got));
        text.resize(text.size() * 2);
    }
}

// Replaces the last component while it is a symbolic link.
std::string follow_links(const std::string& path, const char* operation) {
    std::string file = path;
    // One pass more than max_links, so that the file reached through the 40th link is still
    // examined and returned.
    for (int links = 0; links <= max_links; ++links) {
        struct stat status;
        if (::lstat(file.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return file;
        const std::string link = read_link(file, static_cast<std::size_t>(status.st_size));
        if (link.empty()) return file;
        if (link.front() == '/') {
            file = link;
        } else {
            const std::size_t slash = file.rfind('/');
            // A relative link starts from the directory that holds it: "d/a" linking to "b"
            // becomes "d/b".
            file = (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) + link;
        }
    }
    throw system_error(operation, "Cannot follow the links of [" + path + "]", ELOOP);
}

}  // namespace

Target_path find_target(const std::string& path, const char* operation) {
    struct stat named;
    if (::stat(path.c_str(), &named) != 0) {
        if (errno != ENOENT) throw system_error(operation, "Cannot examine [" + path + "]", errno);
        return {follow_links(path, operation), Target_kind::missing};
    }
    if (S_ISDIR(named.st_mode))
        throw system_error(operation, "Cannot write [" + path + "]", EISDIR);
    if (!S_ISREG(named.st_mode)) return {path, Target_kind::other};
    std::string file = follow_links(path, operation);
    struct stat found;
    if (::stat(file.c_str(), &found) != 0 || !same_file(found, named))
        return {path, Target_kind::other};
    return {std::move(file), Target_kind::regular};
}

}  // namespace Writing
