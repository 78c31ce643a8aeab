// "help" and "exe": the document goes to the desktop's opener as one argument, never to a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "capi_call.h"

namespace {

class Help : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetDriver();
    dir_ = ::testing::TempDir() + "help_test_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0700);
    // A stand-in opener that records its arguments, one per line, and fails on "missing.pdf".
    std::ofstream(dir_ + "/xdg-open")
        << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir_ << "/args'\n"
        << "[ \"$1\" != missing.pdf ]\n";
    chmod((dir_ + "/xdg-open").c_str(), 0700);
    oldPath_ = getenv("PATH");
    setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  std::string args() {
    std::ifstream in(dir_ + "/args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_, oldPath_;
};

TEST_F(Help, TheNameIsOneArgumentAndNeverAnOption) {
  const struct {
    const char *keyword, *name, *expected;
  } cases[] = {
      {"help", "c:\\quarlo\\manual.pdf", "c:\\quarlo\\manual.pdf\n"},
      {"exe", "a b; rm -rf $HOME `x` 'q'", "a b; rm -rf $HOME `x` 'q'\n"},
      {"help", "--version", "./--version\n"},
  };
  quarlo::g_dispatch.debug = quarlo::kDbgNoHardware;
  for (const auto &c : cases) {
    test::Call call;
    call.str(c.keyword).str(c.name);
    call.run();
    EXPECT_EQ(args(), c.expected) << c.name;
    EXPECT_EQ(test::printed(), "") << c.name;
  }
}

TEST_F(Help, AFailedOpenIsReported) {
  quarlo::g_dispatch.debug = quarlo::kDbgNoHardware;
  test::Call call;
  call.str("help").str("missing.pdf");
  call.run();
  EXPECT_EQ(test::printed(), "Quarlo(help,...) cannot open missing.pdf (xdg-open failed)\n");
  EXPECT_STREQ(quarlo::g_args.errmsgmem, test::printed().c_str());
}

}  // namespace
