#pragma once

namespace Cli {

// Makes sure that descriptors 0, 1 and 2 are open, so that no file the
// program opens later takes one of their numbers by accident (a temporary
// file then read as standard input, a target written with the error
// messages). A closed one is taken by /dev/null opened with O_PATH, on which
// read(2) and write(2) fail with EBADF as they did on the closed descriptor:
// a closed standard output still makes output fail instead of vanishing.
// Call first in main, before anything is opened.
void guard_standard_descriptors() noexcept;

}  // namespace Cli
