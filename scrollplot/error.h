// Errors of the display: raised inside the module and reported by the dispatcher as
// "SCROLLPLOT: <text>". They never leave the module.
#pragma once

#include <string>

namespace scrollplot {

struct Error {
  std::string text;
};

[[noreturn]] inline void fail(std::string text) {
  throw Error{std::move(text)};
}

// printf-style formatting of the module's own texts; user text goes in only through "%s".
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace scrollplot
