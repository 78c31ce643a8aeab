// mkcoff DESCRIPTION OUTPUT: writes the COFF image that a text description gives (README.md).
// DESCRIPTION "-" reads standard input. The output appears whole or not at all.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "coffgen.h"

// Reads the whole description, parses it, and writes the image to OUTPUT.tmp before renaming it
// over OUTPUT, so a failed run leaves any earlier OUTPUT as it was. Exit 2 is a usage error, 1 any
// other failure.
int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: mkcoff DESCRIPTION OUTPUT\n";
    return 2;
  }
  const std::string in = argv[1], out = argv[2];
  std::string text;
  if (in == "-") {
    // Standard input is read to end of file in one go.
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream f(in, std::ios::binary);
    if (!f) {
      std::cerr << "mkcoff: cannot read " << in << ": " << strerror(errno) << "\n";
      return 1;
    }
    std::ostringstream s;
    s << f.rdbuf();
    text = s.str();
  }
  coffgen::Description d;
  std::string why;
  if (!coffgen::parse(text, &d, &why)) {
    std::cerr << "mkcoff: " << in << ": " << why << "\n";
    return 1;
  }
  const std::vector<uint8_t> image = coffgen::write(d);
  const std::string tmp = out + ".tmp";
  FILE *f = fopen(tmp.c_str(), "wb");
  bool ok = f && fwrite(image.data(), 1, image.size(), f) == image.size();
  // fclose can report a deferred write error, so its result also decides success.
  if (f && fclose(f) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), out.c_str()) != 0) {
    std::cerr << "mkcoff: cannot write " << out << ": " << strerror(errno) << "\n";
    // The temporary file is removed whichever step failed.
    remove(tmp.c_str());
    return 1;
  }
  return 0;
}
