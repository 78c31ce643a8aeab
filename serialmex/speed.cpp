// Line speeds through the kernel's second termios interface, which carries the rate as a number.
// This file includes the kernel's terminal headers, which cannot share a file with <termios.h>.

#include "speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace serialmex {
namespace {

// The classic speed codes: a standard rate is set by its code, so that every termios reader sees
// it; any other rate is set as a number (BOTHER).
tcflag_t speed_code(uint32_t baud) {
  static const struct {
    uint32_t rate;
    tcflag_t code;
  } kCodes[] = {{50, B50},           {75, B75},           {110, B110},         {134, B134},
                {150, B150},         {200, B200},         {300, B300},         {600, B600},
                {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
                {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
                {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
                {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
                {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                {3500000, B3500000}, {4000000, B4000000}};
  for (const auto &c : kCodes) {
    if (c.rate == baud) return c.code;
  }
  return BOTHER;
}

}  // namespace

bool speed_get(int fd, uint32_t *baud) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  *baud = t.c_ospeed;
  return true;
}

bool speed_set(int fd, uint32_t baud) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  // The input speed follows the output speed (input code 0).
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= speed_code(baud);
  t.c_ospeed = baud;
  t.c_ispeed = baud;
  if (ioctl(fd, TCSETS2, &t) != 0) return false;
  uint32_t now = 0;
  return speed_get(fd, &now) && now == baud;
}

}  // namespace serialmex
