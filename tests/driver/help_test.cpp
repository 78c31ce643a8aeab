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
    // A stand-in opener that records its arguments, one per line, and fails on "missing...".
    std::ofstream(dir_ + "/xdg-open")
        << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir_ << "/args'\n"
        << "case \"$1\" in missing*) exit 1;; esac\n";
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

// The message shows the name as it reads, and the last error keeps it so: a '%' in the name is
// neither a format for the hook nor doubled in the record.
TEST_F(Help, AFailedOpenIsReportedWithTheNameAsItReads) {
  quarlo::g_dispatch.debug = quarlo::kDbgNoHardware;
  for (const char *name : {"missing.pdf", "missing 50%.pdf", "missing%s%n.pdf"}) {
    test::printed().clear();
    test::Call call;
    call.str("help").str(name);
    call.run();
    const std::string expected =
        std::string("Quarlo(help,...) cannot open ") + name + " (xdg-open failed)\n";
    EXPECT_EQ(test::printed(), expected);
    EXPECT_EQ(std::string(quarlo::g_args.errmsgmem), expected);
  }
}

}  // namespace
