// The data block's set calls and OUTPUTDATABLOCK's failures. What a written file holds is checked
// by the independent reader (dbparse.py, layouts_test.py).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "datablock.h"
#include "dbfile32.h"

namespace {

namespace fs = std::filesystem;
using dbfile32::g_block;

int16_t traces(int16_t n) {
  return SETDATABLOCKNUMBEROFTRACES(&n);
}
int16_t samples(int32_t n) {
  return SETDATABLOCKNUMBEROFSAMPLES(&n);
}
int16_t format(int16_t f) {
  return SETDATABLOCKTRACEDATAFORMAT(&f);
}
int16_t spacing(int16_t s) {
  return SETDATABLOCKXAXISSPACING(&s);
}
int16_t append(int16_t n) {
  return APPENDNEWTRACES(&n);
}
int16_t sample(int16_t trace, int32_t k, float x, float y = 0) {
  return SETTRACESAMPLEVALUE(&trace, k, &x, &y);
}
int16_t label(int16_t trace, const char *text) {
  return SETTRACELABEL(&trace, text);
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class DataBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    dbfile32::reset_for_tests();
    char tmpl[] = "/tmp/quarlo-dbfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    dbfile32::reset_for_tests();
    dbfile32::g_close = ::close;
    fs::remove_all(dir);
  }
  // A small valid block: 2 real traces of 4 samples.
  void small_block() {
    INITIALIZEDBFILE();
    ASSERT_EQ(traces(2), 0);
    ASSERT_EQ(samples(4), 0);
  }
  // OUTPUTDATABLOCK with the file size limited to `limit` bytes, as a full disk would.
  int16_t output_with_size_limit(const std::string &name, rlim_t limit) {
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit low = old;
    low.rlim_cur = limit;
    auto *previous = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const int16_t r = OUTPUTDATABLOCK(name.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    return r;
  }
  std::string dir;
};

TEST_F(DataBlock, SetCallsRefuseOutOfRangeValuesAndChangeNothing) {
  INITIALIZEDBFILE();
  EXPECT_EQ(GETDBFILEVERSION(), 3);
  const dbfile32::DataBlockHeader before = g_block.header;
  for (int16_t v : {0, 4, -1}) EXPECT_EQ(spacing(v), -1) << v;
  for (int16_t v : {-1, 3}) EXPECT_EQ(format(v), -1) << v;
  for (int16_t v : {0, 2049, -5}) EXPECT_EQ(traces(v), -1) << v;
  for (int32_t v : {0, 5000001, -1}) EXPECT_EQ(samples(v), -1) << v;
  for (int16_t v : {0, -1}) EXPECT_EQ(append(v), -1) << v;
  EXPECT_EQ(SETDATABLOCKXAXISSPACING(nullptr), -1);
  EXPECT_EQ(SETDATABLOCKNUMBEROFSAMPLES(nullptr), -1);
  EXPECT_EQ(g_block.header.spacing, before.spacing);
  EXPECT_EQ(g_block.header.valuesPerSample, before.valuesPerSample);
  EXPECT_EQ(g_block.header.givenFormat, before.givenFormat);
  EXPECT_EQ(g_block.header.traceCount, 0);
  EXPECT_EQ(g_block.header.sampleCount, 0);
  EXPECT_TRUE(g_block.traces.empty());

  // Trace setters before any trace exists.
  EXPECT_EQ(label(1, "x"), -1);
  EXPECT_EQ(sample(1, 1, 1.0f), -1);

  // Accepted edges; the X increment and measurement types are kept as absolute values.
  EXPECT_EQ(spacing(3), 0);
  EXPECT_EQ(format(2), 0);
  EXPECT_EQ(g_block.header.valuesPerSample, 2);
  EXPECT_EQ(traces(2048), 0);
  const float inc = -0.5f, zero = 0.0f;
  SETDATABLOCKXAXISINCREMENT(&inc);
  EXPECT_EQ(g_block.header.xIncrement, 0.5f);
  SETDATABLOCKXAXISINCREMENT(&zero);
  EXPECT_EQ(g_block.header.xIncrement, 1.0f);
  const int16_t most_negative = INT16_MIN;
  SETDATABLOCKMEASUREMENTTYPE(&most_negative);
  EXPECT_EQ(g_block.header.measurementType, INT16_MAX);
}

TEST_F(DataBlock, TraceSettersReachOnlyTheTraceRecordsThatExist) {
  INITIALIZEDBFILE();
  ASSERT_EQ(traces(3), 0);
  ASSERT_EQ(samples(10), 0);
  ASSERT_EQ(traces(5), 0);  // the count grows, the records do not
  EXPECT_EQ(GETDATABLOCKNUMBEROFTRACES(), 5);
  const int16_t four = 4, type = 2;
  EXPECT_EQ(label(4, "x"), -1);
  EXPECT_EQ(SETTRACEMEASUREMENTTYPE(&four, &type), -1);
  EXPECT_EQ(SETTRACEMEASUREMENTUNITS(&four, "g"), -1);
  EXPECT_EQ(SETTRACEDEGREEOFFREEDOM(&four, "1:+X"), -1);
  EXPECT_EQ(SETTRACEDATEANDTIME(&four, "today"), -1);
  EXPECT_EQ(sample(4, 1, 1.0f), -1);
  EXPECT_EQ(label(3, "x"), 0);
  EXPECT_EQ(sample(3, 0, 1.0f), -2);
  EXPECT_EQ(sample(3, 11, 1.0f), -2);
  EXPECT_EQ(sample(3, 10, 1.0f), 0);
  // Five traces cannot be described from three records: refused, and no file.
  const std::string name = dir + "/five.blk";
  EXPECT_EQ(OUTPUTDATABLOCK(name.c_str()), -5);
  EXPECT_FALSE(fs::exists(name));
}

TEST_F(DataBlock, ATracesFormIsFixedWhenItsSamplesAreMade) {
  INITIALIZEDBFILE();
  ASSERT_EQ(format(0), 0);
  ASSERT_EQ(traces(1), 0);
  ASSERT_EQ(samples(4), 0);
  ASSERT_EQ(format(1), 0);  // complex from now on, but the real trace keeps 4 values
  EXPECT_EQ(sample(1, 4, 1.5f, 2.5f), 0);
  EXPECT_EQ(g_block.traces[0].valuesPerSample, 1);
  ASSERT_EQ(g_block.traces[0].samples.size(), 4u);
  EXPECT_EQ(g_block.traces[0].samples.data()[3], 1.5f);
  ASSERT_EQ(append(1), 0);  // a new trace takes the current form
  EXPECT_EQ(g_block.traces[1].valuesPerSample, 2);
  EXPECT_EQ(g_block.traces[1].samples.size(), 8u);
}

TEST_F(DataBlock, AppendingKeepsTracesAndChecksTheTotal) {
  INITIALIZEDBFILE();
  ASSERT_EQ(traces(2000), 0);
  ASSERT_EQ(samples(2), 0);
  ASSERT_EQ(label(2000, "last"), 0);
  EXPECT_EQ(append(49), -1);
  EXPECT_EQ(append(INT16_MAX), -1);
  EXPECT_EQ(GETDATABLOCKNUMBEROFTRACES(), 2000);
  EXPECT_EQ(append(48), 0);
  EXPECT_EQ(GETDATABLOCKNUMBEROFTRACES(), 2048);
  ASSERT_EQ(g_block.traces.size(), 2048u);
  EXPECT_EQ(std::string(g_block.traces[1999].label, 4), "last");
  EXPECT_EQ(g_block.traces[2047].traceNumber, 2048);
  EXPECT_EQ(g_block.traces[2047].samples.size(), 2u);
  EXPECT_EQ(append(1), -1);
}

TEST_F(DataBlock, XValuesExistOnlyForPointByPointSpacing) {
  INITIALIZEDBFILE();
  ASSERT_EQ(traces(1), 0);
  ASSERT_EQ(samples(3), 0);
  const float x = 2.0f;
  EXPECT_EQ(SETDATABLOCKXAXISVALUE(1, &x), -1);  // spacing 1: none
  ASSERT_EQ(spacing(2), 0);
  EXPECT_EQ(SETDATABLOCKXAXISVALUE(1, &x), -1);  // made only by the sample-count call
  ASSERT_EQ(samples(3), 0);
  EXPECT_EQ(SETDATABLOCKXAXISVALUE(0, &x), -2);
  EXPECT_EQ(SETDATABLOCKXAXISVALUE(4, &x), -2);
  EXPECT_EQ(SETDATABLOCKXAXISVALUE(3, &x), 0);
  EXPECT_EQ(g_block.xValues.data()[2], 2.0f);
  ASSERT_EQ(spacing(1), 0);
  EXPECT_EQ(SETDATABLOCKXAXISVALUE(3, &x), -1);
}

// OUTPUTDATABLOCK's failures, each with the file left as it must be.
TEST_F(DataBlock, OutputRefusesWithoutNameTracesOrSamples) {
  INITIALIZEDBFILE();
  const std::string name = dir + "/a.blk";
  EXPECT_EQ(OUTPUTDATABLOCK(name.c_str()), -1);  // no traces
  ASSERT_EQ(traces(1), 0);
  EXPECT_EQ(OUTPUTDATABLOCK(name.c_str()), -1);  // no samples
  ASSERT_EQ(samples(1), 0);
  EXPECT_EQ(OUTPUTDATABLOCK(nullptr), -1);
  EXPECT_EQ(OUTPUTDATABLOCK(""), -1);
  EXPECT_EQ(OUTPUTDATABLOCK("   "), -1);
  EXPECT_FALSE(fs::exists(name));
}

TEST_F(DataBlock, AnExistingNameIsNeverWrittenThrough) {
  small_block();
  const std::string existing = dir + "/existing.blk", target = dir + "/target";
  std::ofstream(existing, std::ios::binary) << "measurements of yesterday";
  std::ofstream(target, std::ios::binary) << "keep me";
  fs::create_symlink(target, dir + "/link.blk");
  fs::create_symlink(dir + "/nowhere", dir + "/dangling.blk");
  fs::create_directory(dir + "/folder.blk");

  EXPECT_EQ(OUTPUTDATABLOCK(existing.c_str()), -2);
  EXPECT_EQ(OUTPUTDATABLOCK(("  " + existing + " ").c_str()), -2);  // the name is trimmed
  EXPECT_EQ(OUTPUTDATABLOCK((dir + "/link.blk").c_str()), -2);
  EXPECT_EQ(OUTPUTDATABLOCK((dir + "/dangling.blk").c_str()), -2);
  EXPECT_EQ(OUTPUTDATABLOCK((dir + "/folder.blk").c_str()), -2);
  EXPECT_EQ(slurp(existing), "measurements of yesterday");
  EXPECT_EQ(slurp(target), "keep me");
  EXPECT_FALSE(fs::exists(dir + "/nowhere"));

  // Refused before writing as well when the block cannot be described: the name still comes first.
  ASSERT_EQ(traces(3), 0);
  EXPECT_EQ(OUTPUTDATABLOCK(existing.c_str()), -2);
  EXPECT_EQ(slurp(existing), "measurements of yesterday");
}

TEST_F(DataBlock, FailedWritesLeaveNoFile) {
  small_block();
  const std::string name = dir + "/a.blk";
  EXPECT_EQ(OUTPUTDATABLOCK((dir + "/no/such/folder.blk").c_str()), -3);

  EXPECT_EQ(output_with_size_limit(name, 10), -4);  // within the first line
  EXPECT_FALSE(fs::exists(name));
  EXPECT_EQ(output_with_size_limit(name, 60), -5);  // within the data block record
  EXPECT_FALSE(fs::exists(name));

  dbfile32::g_close = [](int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(OUTPUTDATABLOCK(name.c_str()), -5);
  EXPECT_FALSE(fs::exists(name));
  dbfile32::g_close = ::close;

  // The data block is unchanged by the failures and still writes.
  EXPECT_EQ(OUTPUTDATABLOCK(name.c_str()), 0);
  EXPECT_TRUE(fs::exists(name));
}

TEST_F(DataBlock, ADataBlockBeyondTheFormatsLengthFieldIsRefusedBeforeTheFileExists) {
  // 54 complex traces of 5000000 samples: over 2 GiB of samples, more than an int32 length can
  // say. The stores are calloc'ed and never touched: this costs address space, not memory.
  INITIALIZEDBFILE();
  ASSERT_EQ(format(1), 0);
  ASSERT_EQ(traces(54), 0);
  ASSERT_EQ(samples(5000000), 0);
  const std::string name = dir + "/huge.blk";
  EXPECT_EQ(OUTPUTDATABLOCK(name.c_str()), -5);
  EXPECT_FALSE(fs::exists(name));
}

TEST_F(DataBlock, BeforeInitialisationTheZeroBlockCannotBeDescribed) {
  // Nothing was initialised: spacing 0 and no values per sample; nothing is written.
  ASSERT_EQ(traces(1), 0);
  ASSERT_EQ(samples(2), 0);
  EXPECT_EQ(sample(1, 1, 1.0f), -3);
  const std::string name = dir + "/zero.blk";
  EXPECT_EQ(OUTPUTDATABLOCK(name.c_str()), -5);
  EXPECT_FALSE(fs::exists(name));
}

}  // namespace
