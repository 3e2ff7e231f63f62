// Bit rates that have no Bxxx constant (above 4 000 000 Bd, and any other non-standard
// rate) go through termios2 with BOTHER. Its header clashes with <termios.h>, so this
// interface carries no termios types and its source file includes nothing else.
#pragma once

#include <cstdint>

namespace qv::serial::detail {

// Sets input and output speed of the terminal to `baud`. Returns 0 or an errno value.
int set_custom_baud(int fd, std::uint32_t baud);
// Reads the output speed back. Returns 0 or an errno value.
int get_custom_baud(int fd, std::uint32_t& baud);

}  // namespace qv::serial::detail
