// The registry store: files of a folder, keys and typed ordered values, drop-ins, limits.

#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qp::RegStatus;
using qp::RegType;

// Each test gets a new, empty folder of its own, and TearDown removes it with everything written
// into it, including the FIFO and the subfolder made by the folder-problems test.
class RegistryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place and creates the folder, so the template has
    // to be a writable array and not a pointer to a string literal.
    char tmpl[] = "/tmp/quarlo-registry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  // Binary mode writes "\r\n" unchanged, so the parser really meets CRLF line ends. The temporary
  // stream closes at the end of the statement, so the file is complete before load reads it.
  void write(const std::string &name, const std::string &text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
  std::string dir;
};

// One element per level, from the root down to the key; several tests open this key.
const std::vector<std::string> kQuarloKey = {"HKEY_LOCAL_MACHINE", "Software", "Orvane", "Quarlo"};

TEST_F(RegistryFolder, ValuesKeepTheirTypesDataAndOrderNamesIgnoreCase) {
  // The text mixes CRLF and LF line ends, spaces around a value and its '=', comment lines
  // starting with ';' and '#', and '@' for the unnamed value. The test expects all of it to load
  // with no problem.
  write("00-base.reg",
        "; machine settings\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Quarlo]\r\n"
        "\"OutFilePath\"=\"c:\\\\quarlo\\\\vbin\\\\quarlo.out\"\r\n"
        "  \"Count\" = dword:2a  \r\n"
        "\"Total\"=qword:00000001000000FF\n"
        "# raw bytes, then none\n"
        "\"Bytes\"=hex:01, 02,ff\n"
        "\"None\"=hex:\n"
        "@=\"say \\\"hi\\\"\"\n");
  const qp::Registry reg = qp::Registry::load(dir);
  // The streamed message is built only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(reg.problems().empty()) << reg.problems().front();

  // Each path element matches whatever its case. The key still reports its name as the file spells
  // it.
  const qp::RegKey *key = reg.open({"hkey_local_machine", "SOFTWARE", "orvane", "QuArLo"});
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->name(), "Quarlo");
  const std::vector<qp::RegValue> &v = key->values();
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0].name, "OutFilePath");
  EXPECT_EQ(v[0].type, RegType::string);
  EXPECT_EQ(v[0].text(), "c:\\quarlo\\vbin\\quarlo.out");
  // A string's data is its text plus one zero byte, so "c:\quarlo\vbin\quarlo.out" holds 25 bytes
  // of text and 26 of data.
  EXPECT_EQ(v[0].data.back(), 0);  // strings carry their terminating zero
  EXPECT_EQ(v[1].type, RegType::dword);
  // dword:2a is 42, stored as four little-endian bytes.
  EXPECT_EQ(v[1].data, (std::vector<uint8_t>{0x2a, 0, 0, 0}));
  EXPECT_EQ(v[2].type, RegType::qword);
  // The qword 0x00000001000000FF is stored little-endian: the low half FF 00 00 00 comes first,
  // then the high half 01 00 00 00.
  EXPECT_EQ(v[2].data, (std::vector<uint8_t>{0xff, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(v[3].type, RegType::binary);
  // Spaces after the commas are allowed, and each byte is two hex digits.
  EXPECT_EQ(v[3].data, (std::vector<uint8_t>{1, 2, 0xff}));
  // "hex:" with nothing after it gives a binary value with no bytes, not a parse error.
  EXPECT_TRUE(v[4].data.empty());
  // '@' gives the value with the empty name, and its \" escapes become plain quotes in the text.
  EXPECT_EQ(v[5].name, "");
  EXPECT_EQ(v[5].text(), "say \"hi\"");
  EXPECT_EQ(v[1].text(), "");  // not a string

  ASSERT_NE(key->find("outfilepath"), nullptr);
  // find ignores case and returns a pointer into the same vector that values() gives.
  EXPECT_EQ(key->find("outfilepath"), &v[0]);
  EXPECT_EQ(key->find("Missing"), nullptr);

  // A key's parents exist; names with a backslash or empty names are never a way down the tree.
  EXPECT_NE(reg.open({"HKEY_LOCAL_MACHINE", "Software"}), nullptr);
  // Parent keys exist only because a deeper key was declared, so they hold no values.
  EXPECT_TRUE(reg.open({"HKEY_LOCAL_MACHINE", "Software"})->values().empty());
  EXPECT_EQ(reg.open({"HKEY_LOCAL_MACHINE", "Software\\Orvane", "Quarlo"}), nullptr);
  EXPECT_EQ(reg.open({"HKEY_LOCAL_MACHINE", "", "Orvane"}), nullptr);
  // An empty path is not the root; it opens nothing.
  EXPECT_EQ(reg.open({}), nullptr);
  EXPECT_EQ(reg.open({"HKEY_LOCAL_MACHINE", "Software", "Other"}), nullptr);
}

TEST_F(RegistryFolder, DropInsAreReadInNameOrderAndOverrideInPlace) {
  // This file is written before 00-base, so the order of reading comes from the file names and not
  // from the order the files were made.
  write("50-site.reg",
        "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Quarlo]\n"
        "\"outfilepath\"=dword:1\n"  // another type, same place
        "\"Added\"=\"late\"\n");
  write("00-base.reg",
        "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Quarlo]\n"
        "\"OutFilePath\"=\"first\"\n"
        "\"Other\"=\"kept\"\n");
  // Only files ending in .reg are read, and 421 shows that a name starting with a dot is skipped
  // even when it ends in .reg.
  write("99-ignored.txt", "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Quarlo]\n\"Other\"=\"no\"\n");
  write(".hidden.reg", "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Quarlo]\n\"Other\"=\"no\"\n");
  const qp::Registry reg = qp::Registry::load(dir);
  EXPECT_TRUE(reg.problems().empty());
  const qp::RegKey *key = reg.open(kQuarloKey);
  ASSERT_NE(key, nullptr);
  // A later file that repeats a name replaces the value in its old place. The first spelling
  // "OutFilePath" and index 0 stay, while the type comes from the later file. New names are added
  // at the end.
  ASSERT_EQ(key->values().size(), 3u);
  EXPECT_EQ(key->values()[0].name, "OutFilePath");
  EXPECT_EQ(key->values()[0].type, RegType::dword);
  EXPECT_EQ(key->values()[1].text(), "kept");
  EXPECT_EQ(key->values()[2].text(), "late");
}

TEST_F(RegistryFolder, LinesThatDoNotParseAreSkippedAndReported) {
  struct Case {
    const char *line;
    const char *reason;
  };
  // Each line carries one fault, and 123456789 has nine hex digits, one more than a dword can
  // hold.
  const Case cases[] = {
      {"\"A\"=\"unterminated", "bad string"},
      {"\"A\"=\"bad \\n escape\"", "bad string"},
      {"\"A\"=\"x\" trailing", "text after the string"},
      {"\"A\"=dword:123456789", "bad dword"},
      {"\"A\"=dword:", "bad dword"},
      {"\"A\"=qword:xyz", "bad qword"},
      {"\"A\"=hex:1,02", "bad hex bytes"},
      {"\"A\"=hex:01,", "nothing after the last comma"},
      {"\"A\"=expand:\"x\"", "unknown value type"},
      {"\"A\" \"x\"", "'=' expected"},
      {"\"\"=\"x\"", "empty value name"},
      {"A=\"x\"", "neither a key nor a value"},
  };
  std::string text = "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Quarlo]\n";
  for (const Case &c : cases) text += std::string(c.line) + "\n";
  text += "\"Good\"=\"yes\"\n";
  // In the file this header reads HKEY_LOCAL_MACHINE\\Empty, with an empty element between the two
  // backslashes. It is rejected, and the two values under it are dropped without a problem of
  // their own.
  text += "[HKEY_LOCAL_MACHINE\\\\Empty]\n\"Lost\"=\"x\"\n\"AlsoLost\"=\"x\"\n";
  write("a.reg", "\"Early\"=\"x\"\n" + text);
  const qp::Registry reg = qp::Registry::load(dir);

  const std::vector<std::string> &p = reg.problems();
  // 12 cases, plus the early value and the bad key line, give 14 problems in file order.
  ASSERT_EQ(p.size(), std::size(cases) + 2);  // the early value and the bad key line once
  EXPECT_EQ(p[0], "a.reg:1: value outside any key");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string where = "a.reg:" + std::to_string(i + 3) + ": ";
    // rfind(where, 0) == 0 checks that the problem starts with "a.reg:<line>: ".
    EXPECT_EQ(p[i + 1].rfind(where, 0), 0u) << p[i + 1];
    EXPECT_NE(p[i + 1].find(cases[i].reason), std::string::npos) << p[i + 1];
  }
  EXPECT_NE(p.back().find("bad key line"), std::string::npos);
  const qp::RegKey *key = reg.open(kQuarloKey);
  ASSERT_NE(key, nullptr);
  // Only "Good" remains under the key: every faulty line was skipped rather than stored in part.
  ASSERT_EQ(key->values().size(), 1u);
  EXPECT_EQ(key->values()[0].text(), "yes");
}

TEST_F(RegistryFolder, EnumerationGivesEachValueOnlyWhenItFitsTheCallersBuffers) {
  // Each pair straddles a limit. A name of 39 characters plus its zero is 40 and fits a
  // 40-character buffer; 40 characters plus the zero is 41 and does not. A 199-character string is
  // 200 data bytes; a 200-character one is 201.
  const std::string name39(39, 'n'), name40(40, 'n');
  const std::string path199(199, 'p'), path200(200, 'p');
  // In file order the values are 0 = the 39-character name with the 199-character path, 1 = the
  // 40-character name, 2 = S with the 200-character path, 3 = B with four bytes.
  write("a.reg", "[K]\n\"" + name39 + "\"=\"" + path199 + "\"\n\"" + name40 + "\"=\"x\"\n\"S\"=\"" +
                     path200 + "\"\n\"B\"=hex:" + std::string("00,00,00,00") + "\n");
  const qp::Registry reg = qp::Registry::load(dir);
  // A one-element path opens the top-level key [K], whatever its case.
  const qp::RegKey *key = reg.open({"k"});
  ASSERT_NE(key, nullptr);
  qp::RegValue v;
  EXPECT_EQ(key->enum_value(0, 40, 200, &v), RegStatus::ok);
  EXPECT_EQ(v.name, name39);
  EXPECT_EQ(v.text(), path199);
  EXPECT_EQ(key->enum_value(1, 40, 200, &v), RegStatus::more_data);  // 40 + zero > 40
  EXPECT_EQ(key->enum_value(2, 40, 200, &v), RegStatus::more_data);  // 200 + zero > 200
  EXPECT_EQ(key->enum_value(2, 40, 201, &v), RegStatus::ok);
  // Binary data gets no added zero, so B's 4 bytes fit a 4-byte buffer and not a 3-byte one.
  EXPECT_EQ(key->enum_value(3, 40, 4, &v), RegStatus::ok);
  EXPECT_EQ(key->enum_value(3, 40, 3, &v), RegStatus::more_data);
  // An index past the last value ends the enumeration with no_more_items.
  EXPECT_EQ(key->enum_value(4, 40, 200, &v), RegStatus::no_more_items);
}

TEST_F(RegistryFolder, FolderProblemsNeitherHangNorHideTheOtherFiles) {
  // Opening a FIFO for reading blocks until a writer appears, so the load has to report this entry
  // instead of waiting on it.
  ASSERT_EQ(mkfifo((dir + "/10-pipe.reg").c_str(), 0600), 0);
  fs::create_directory(dir + "/20-dir.reg");
  write("30-ok.reg", "[K]\n@=\"v\"\n");
  const qp::Registry reg = qp::Registry::load(dir);
  // The two bad entries give one problem each, in name order, each starting with its file name.
  // 30-ok.reg still loads.
  ASSERT_EQ(reg.problems().size(), 2u);
  EXPECT_EQ(reg.problems()[0].rfind("10-pipe.reg: ", 0), 0u);
  EXPECT_EQ(reg.problems()[1].rfind("20-dir.reg: ", 0), 0u);
  ASSERT_NE(reg.open({"K"}), nullptr);
  EXPECT_EQ(reg.open({"K"})->values()[0].text(), "v");

  // A folder that does not exist is not a problem: the result is simply an empty registry.
  const qp::Registry none = qp::Registry::load(dir + "/no-such-folder");
  EXPECT_TRUE(none.problems().empty());
  EXPECT_EQ(none.open({"K"}), nullptr);
}

TEST_F(RegistryFolder, TheMachineFolderGivesWayToQuarloRegistry) {
  unsetenv("QUARLO_REGISTRY");
  EXPECT_EQ(qp::Registry::default_folder(), "/etc/quarlo/registry");
  // An empty QUARLO_REGISTRY counts as unset.
  setenv("QUARLO_REGISTRY", "", 1);
  EXPECT_EQ(qp::Registry::default_folder(), "/etc/quarlo/registry");
  setenv("QUARLO_REGISTRY", dir.c_str(), 1);
  write("a.reg", "[K]\n@=\"here\"\n");
  const qp::Registry reg = qp::Registry::load_default();
  // The variable is removed at once so it cannot reach later tests.
  unsetenv("QUARLO_REGISTRY");
  ASSERT_NE(reg.open({"K"}), nullptr);
  EXPECT_EQ(reg.open({"K"})->values()[0].text(), "here");
}

}  // namespace

namespace {

// The service program's lookup of OutFilePath: found, key or value missing, wrong type, and a
// value that does not fit the 200-byte data buffer (the enumeration stops there).
TEST_F(RegistryFolder, LookupAnswersFoundOrMissing) {
  // 200 characters plus the zero make 201 bytes, one more than the 200-byte data buffer used by
  // lookup.
  const std::string longPath(200, 'x');  // 201 bytes with its zero
  // Under Quarlo the wanted name is in lower case and follows a dword, so the lookup must ignore
  // case and skip other values. Under Long, Big comes before OutFilePath.
  write("00.reg",
        "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Quarlo]\n"
        "\"Other\"=dword:1\n"
        "\"outfilepath\"=\"/opt/quarlo/quarlo.out\"\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Typed]\n"
        "\"OutFilePath\"=dword:5\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Long]\n"
        "\"Big\"=\"" +
            longPath +
            "\"\n"
            "\"OutFilePath\"=\"/short\"\n");
  const qp::Registry reg = qp::Registry::load(dir);
  // The lookup asks for a string, with the same 40-character name buffer and 200-byte data buffer
  // in every call.
  auto lookup = [&](const std::string &leaf, qp::RegValue *v) {
    return qp::reg_lookup(reg, {"HKEY_LOCAL_MACHINE", "Software", "Orvane", leaf}, "OutFilePath",
                          RegType::string, 40, 200, v);
  };
  qp::RegValue v;
  EXPECT_EQ(lookup("Quarlo", &v), qp::kRegFound);
  EXPECT_EQ(v.text(), "/opt/quarlo/quarlo.out");
  // A null output pointer is allowed when nothing is found.
  EXPECT_EQ(lookup("Missing", nullptr), qp::kRegMissing);
  // A value of the wrong type counts as missing, not as a separate answer.
  EXPECT_EQ(lookup("Typed", nullptr), qp::kRegMissing);
  // Enumeration reaches Big first, gets more_data for its 201 bytes and stops, so "/short" after
  // it is never reached.
  EXPECT_EQ(lookup("Long", nullptr), qp::kRegMissing);
  EXPECT_EQ(qp::reg_lookup(reg, kQuarloKey, "Absent", RegType::string, 40, 200, nullptr),
            qp::kRegMissing);
}

}  // namespace
