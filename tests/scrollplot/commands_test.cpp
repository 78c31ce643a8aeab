// The command and property interface: every command, every message, handle rules, echo, debug.
#include <cmath>

#include "fixture.h"

namespace scrollplot {
namespace {

using Commands = ScrollplotFixture;

TEST_F(Commands, EntryMessagesAndUsage) {
  // Both a number and no arguments at all fail before any command lookup.
  EXPECT_EQ(dispatch(host, {Value::real(1)}, 0).error, "First argument must be a string");
  EXPECT_EQ(dispatch(host, {}, 0).error, "First argument must be a string");
  // An unknown command is not a failure; it prints a message and returns.
  EXPECT_FALSE(call({"foo"}).failed);
  EXPECT_EQ(host.takePrinted(), "Illegal string at argument 0\n");
  // A command longer than the module reads is cut, so it matches nothing.
  EXPECT_FALSE(call({(std::string(119, ' ') + "x").c_str()}).failed);
  EXPECT_EQ(host.takePrinted(), "Illegal string at argument 0\n");
  // Command names match whatever their case. "debug" with no level prints the usage.
  ok({"DEBUG"});
  EXPECT_EQ(host.takePrinted(),
            "Usage : scrollplot('debug',n);\n   where n is the OR of: \n"
            "\t0\tTurn off debug\n\t1\tPrint obscure debug\n"
            "2\tEcho commands\t4\tPrint debug messages\n"
            "\t512\tSuppress redraws to speed things up\n"
            "Negative values print/set  special info\n");
  ok({"ver"});
  EXPECT_EQ(host.takePrinted(), " +++ 02-AUG-99 16:51  1.21 +++\n");
  // With two outputs requested, "ver" returns the date and the version as strings instead of
  // printing them, and 743 shows "bits" giving its count as a scalar.
  CallResult v = call({"ver"}, 2);
  ASSERT_EQ(v.outputs.size(), 2u);
  EXPECT_EQ(v.outputs[0].text, "02-AUG-99 16:51 ");
  EXPECT_EQ(v.outputs[1].text, "1.21");
  ok({"bits"});
  EXPECT_EQ(host.takePrinted(), "ColorBits = 0, Waterfalls NOT supported in this mode\n");
  EXPECT_EQ(ok({"bits"}, 1).scalar(), 0);
}

TEST_F(Commands, HandleRules) {
  double h = init(4);
  EXPECT_EQ(h, ax);  // the handle is the axes handle, negative and not whole in Octave
  ok({"addq", h, column({1, 2, 3, 4})});
  EXPECT_EQ(view().data().count, 1);
  const char *bad = "SCROLLPLOT: Second arg must be a valid scrollplot handle";
  // Every command that takes a handle gives the same error for a missing handle, a string, a
  // vector, an unknown number or a negative fractional number.
  for (const char *cmd : {"add", "addq", "scroll", "getrec", "redraw", "close", "set"}) {
    EXPECT_EQ(err({cmd}), bad) << cmd;
    EXPECT_EQ(err({cmd, "x"}), bad) << cmd;
    EXPECT_EQ(err({cmd, {1, 2}}), bad) << cmd;
    EXPECT_EQ(err({cmd, 3}), bad) << cmd;           // no such display
    EXPECT_EQ(err({cmd, -2.5}), bad) << cmd;        // negative, not whole, no match
    // -666 is the handle that init returns while init is switched off (see 769), so commands on it
    // do nothing.
    EXPECT_FALSE(call({cmd, -666}).failed) << cmd;  // negative whole: silent no-op
  }
  // The silent no-ops print nothing.
  EXPECT_EQ(host.takePrinted(), "");
  ok({"debug", 2});
  // Debug level 2 echoes each command. -1 is negative and whole, so the echo is followed by
  // "...skipped".
  ok({"add", -1});
  EXPECT_EQ(host.takePrinted(), "scrollplot(add,-1 )\n  ...skipped\n");
}

TEST_F(Commands, InitSkipSwitch) {
  init(4);
  // Debug -4 makes init return -666 without making a display, and -3 at 773 switches init back on,
  // so the list grows from 1 to 2.
  ok({"debug", -4});
  EXPECT_EQ(ok({"init"}, 1).scalar(), -666);
  EXPECT_EQ(mod().list.size(), 1u);
  EXPECT_FALSE(call({"add", -666, column({1, 2, 3, 4})}).failed);
  // The add to -666 leaves the existing display empty.
  EXPECT_EQ(view().data().count, 0);
  ok({"debug", -3});
  ok({"init", "Parent", ax}, 1);
  EXPECT_EQ(mod().list.size(), 2u);
}

TEST_F(Commands, PropertyErrors) {
  // Two channels make Column 3 out of range. The display's own handle h is not a valid Data value.
  double h = init(4, {"Channels", 2});
  struct Case {
    std::vector<Arg> pair;
    const char *error;
  } cases[] = {
      {{"ScrollDir", 1}, "ScrollDir must be '+x', '-x', '+y' or '-y'"},
      {{"ScrollDir", "up"}, "ScrollDir must be '+x', '-x', '+y' or '-y'"},
      {{"Parent", ax}, "'Parent' is an invalid property name"},
      {{"AllocSize", 10}, "'AllocSize' is an invalid property name"},
      {{"XVec", Value::empty()}, "Invalid X vector"},
      {{"XVec", "abc"}, "Invalid X vector"},
      {{"XVec", Value::matrix(2, 2, {1, 2, 3, 4})}, "Invalid X vector"},
      {{"Solid", 1}, "Solid value must be 'on' or 'off'"},
      {{"Hidden", 1}, "Hidden value must be 'on' or 'off'"},
      {{"Visible", 1}, "Visible value must be 'on' or 'off'"},
      {{"Zop", 1}, "Zop must be a 1x2 vector"},
      {{"Zop", column({1, 2})}, "Zop must be a 1x2 vector"},
      {{"MinMax", {1, 2, 3}}, "MinMax must be a 1x2 vector"},
      {{"MinMax", {2, 2}}, "min must be smaller than max"},
      {{"CurEdge", {1, 2}}, "CurEdge must be scalar"},
      {{"CurEdge", 1.5}, "CurEdge must be in the interval [0, 1]"},
      {{"CurEdge", NAN}, "CurEdge must be in the interval [0, 1]"},
      {{"YAxis", "1"}, "YAxis must be scalar"},
      {{"YAxis", 3}, "YAxis must be 0, 1 or 2"},
      {{"XAxis", {1, 1}}, "XAxis must be scalar"},
      {{"XAxis", 1}, "XAxis must be 0 or 2"},
      {{"XUnit", "x"}, "XUnit must be scalar"},
      {{"XUnit", 0}, "XUnit must be greter than zero."},
      {{"YUnit", Value::empty()}, "YUnit must be scalar"},
      {{"YUnit", -1}, "YUnit must be greter than zero."},
      {{"XCurs", {1, 2}}, "XCurs must be scalar"},
      {{"Channels", "2"}, "Channels must be a scalar value"},
      {{"Channels", 1.5}, "Channels must be a positive integer"},
      {{"Channels", 0}, "Channels must be a positive integer"},
      {{"Column", {1, 2}}, "Column must be a scalar value"},
      {{"Column", 0}, "Column should be a positive integer"},
      {{"Column", 3}, "Column out of range"},
      {{"Data", "x"}, "Data must be a scalar value"},
      {{"Data", 12345}, "Data value does not refer to a valid scrollplot object"},
      {{"Data", h}, "Data value does not refer to a valid scrollplot object"},
      {{"View", 90}, "View must be a 1x2 vector"},
      {{"Nonsense", 1}, "'Nonsense' is an invalid property name"},
      {{"ScrollDirection", 1}, "'ScrollDirect' is an invalid property name"},  // read as 12
  };
  // Each case sets one property/value pair on h, and the error comes back prefixed with
  // "SCROLLPLOT: ".
  for (auto &c : cases) {
    std::vector<Arg> args{"set", h};
    args.insert(args.end(), c.pair.begin(), c.pair.end());
    EXPECT_EQ(err(args), std::string("SCROLLPLOT: ") + c.error);
  }
  // An odd number of arguments after the handle is refused before any pair is looked at.
  EXPECT_EQ(err({"set", h, "Solid"}), "SCROLLPLOT: Arguments must be property/value pairs");
  EXPECT_EQ(err({"set", h, 5, 1}), "SCROLLPLOT: Property name must be a string");
  EXPECT_EQ(err({"init", "Solid"}), "SCROLLPLOT: Arguments must be property/value pairs");
  EXPECT_EQ(err({"init", "Parent", {1, 2}}), "SCROLLPLOT: Parent must be a scalar value");
  EXPECT_EQ(err({"init", "Parent", fig}), "SCROLLPLOT: Parent must be a valid axis handle");
  EXPECT_EQ(err({"init", "AllocSize", "x"}), "SCROLLPLOT: AllocSize must be scalar");
  EXPECT_EQ(err({"init", "AllocSize", 0.5}), "SCROLLPLOT: AllocSize must be positive");
  // A failed init leaves only the display made by the fixture.
  EXPECT_EQ(mod().list.size(), 1u);  // no partial display from a failed init
}

TEST_F(Commands, PropertiesApplyInOrderAndStopAtAnError) {
  double h = init(4, {"Channels", 2});
  // Pairs apply left to right until one fails. Solid and Column before the bad MinMax {3, 1} stay
  // applied; Zop after it does not.
  EXPECT_TRUE(
      call({"set", h, "Solid", "off", "Column", 2, "MinMax", {3, 1}, "Zop", {1, 2}}).failed);
  EXPECT_FALSE(view().solid);
  EXPECT_EQ(view().column, 2);
  EXPECT_EQ(view().zop[0], 0);  // after the failing pair: not applied
  // Property names ignore case and so does "ON". Zop -1.7 becomes -1 and XCurs 2.9 becomes 2, so
  // both drop the fraction toward zero.
  ok({"set", h, "solid", "ON", "Zop", {-1.7, 2}, "XCurs", 2.9, "curedge", 0.5});
  EXPECT_TRUE(view().solid);
  EXPECT_EQ(view().zop[0], -1);
  EXPECT_EQ(view().zop[1], 2);
  EXPECT_EQ(view().xCurs, 2);
  EXPECT_EQ(view().curEdge, 0.5);
  // A string other than "on" (in any case) turns the flag off instead of failing; only non-strings
  // give the error.
  ok({"set", h, "Solid", "yes", "Hidden", "onwards!!!"});
  EXPECT_FALSE(view().solid);
  EXPECT_FALSE(view().hidden);
  // An azimuth of 190 is kept as 190 - 360 = -170, both on the display and in the axes' View.
  ok({"set", h, "View", {190, 30}});
  EXPECT_EQ(view().azimuth, -170);
  EXPECT_EQ(host.prop(ax, "View").num, (std::vector<double>{-170, 30}));
  // Channels at set empties the display and brings Column back into range.
  ok({"set", h, "Column", 2});
  ok({"addq", h, Value::matrix(4, 2, {1, 2, 3, 4, 5, 6, 7, 8})});
  ok({"set", h, "Channels", 1});
  EXPECT_EQ(view().data().count, 0);
  EXPECT_EQ(view().column, 1);
}

TEST_F(Commands, ScrollDirSetsAxesDirectionsAndOrdersTheWindow) {
  double h = init(4);
  // Direction letters ignore case. -Y reverses the axes' YDir, resets XDir, and puts the window's
  // low end at or above its high end, while -x at 871 gives the opposite order.
  ok({"set", h, "ScrollDir", "-Y"});
  EXPECT_EQ(host.prop(ax, "YDir").text, "reverse");
  EXPECT_EQ(host.prop(ax, "XDir").text, "normal");
  EXPECT_GE(view().viewLo, view().viewHi);
  ok({"set", h, "ScrollDir", "-x"});
  EXPECT_EQ(host.prop(ax, "XDir").text, "reverse");
  EXPECT_EQ(host.prop(ax, "YDir").text, "normal");
  EXPECT_LE(view().viewLo, view().viewHi);
}

TEST_F(Commands, AddAndGetrec) {
  // With 3 and two channels, z must be 3x2. A 3-element column, a complex 3x2 matrix and a
  // 6-character string are all refused.
  double h = init(3, {"Channels", 2});
  const char *e = "SCROLLPLOT: ";
  EXPECT_EQ(err({"add", h, column({1, 2, 3})}), std::string(e) + "Invalid size of z");
  Value cplx = Value::matrix(3, 2, {1, 2, 3, 4, 5, 6});
  cplx.complex = true;
  EXPECT_EQ(err({"add", h, cplx}), std::string(e) + "Invalid size of z");
  EXPECT_EQ(err({"add", h, "abcdef"}), std::string(e) + "Invalid size of z");
  Value z = Value::matrix(3, 2, {1, 2, 3, 4, 5, 6.25});
  // y needs one value per channel: two here, so three is wrong.
  EXPECT_EQ(err({"add", h, z, {1, 2, 3}}), std::string(e) + "Invalid size of y");
  EXPECT_EQ(err({"add", h, z, 1, 2}), std::string(e) + "Add requires 1, 2 or 3 arguments");
  EXPECT_EQ(err({"getrec", h}), std::string(e) + "GetRec requires two arguments");
  EXPECT_EQ(err({"getrec", h, 1, 2}), std::string(e) + "GetRec requires two arguments");
  EXPECT_EQ(err({"getrec", h, {1, 2}}), std::string(e) + "irec must be scalar");

  // Without y the records are numbered 1, 2, 3 on both Y values.
  ok({"addq", h, z});
  // Without y, record n gets y {n, n}, so the first two records have {1, 1} and {2, 2}.
  ok({"addq", h, z});
  ok({"add", h, z, {5, 7}});
  // A scalar y or NaN is refused and adds no record, so the count stays 3.
  EXPECT_EQ(err({"add", h, z, 5}), std::string(e) + "Y vector must be strictly increasing");
  EXPECT_EQ(err({"add", h, z, NAN}), std::string(e) + "Y vector must be strictly increasing");
  EXPECT_EQ(view().data().count, 3);
  // Record indexes start at 1; the outputs are z with its 3x2 shape and that record's y.
  CallResult r = call({"getrec", h, 2}, 2);
  ASSERT_EQ(r.outputs.size(), 2u);
  EXPECT_EQ(r.outputs[0].dims, (std::vector<size_t>{3, 2}));
  EXPECT_EQ(r.outputs[0].num, z.num);
  EXPECT_EQ(r.outputs[1].num, (std::vector<double>{2, 2}));
  r = call({"getrec", h, 3}, 2);
  EXPECT_EQ(r.outputs[1].num, (std::vector<double>{5, 7}));
  // Out of range: the fudging message and the nearest record.
  r = call({"getrec", h, 0}, 2);
  EXPECT_EQ(host.takePrinted(), "irec (-1) is out of range [0 .. 3], fudging\n");
  EXPECT_EQ(r.outputs[1].num, (std::vector<double>{1, 1}));
  r = call({"getrec", h, 99}, 2);
  EXPECT_EQ(host.takePrinted(), "irec (98) is out of range [0 .. 3], fudging\n");
  EXPECT_EQ(r.outputs[1].num, (std::vector<double>{5, 7}));
  // add returns the window; addq returns nothing.
  EXPECT_EQ(call({"add", h}, 1).outputs.at(0).num.size(), 2u);
  EXPECT_TRUE(call({"addq", h}, 1).outputs.empty());
}

TEST_F(Commands, AddNeedsAnXVectorAndGrowthFailureKeepsRecords) {
  // With Parent ax the display's handle is ax. An AllocSize of 1e12 makes the first growth of the
  // store fail.
  ok({"init", "Parent", ax, "AllocSize", 1e12}, 1);
  // The missing XVec is reported before any allocation, even when no data is given.
  EXPECT_EQ(err({"add", ax, column({1})}), "SCROLLPLOT: No XVec specified");
  EXPECT_EQ(err({"add", ax}), "SCROLLPLOT: No XVec specified");
  ok({"set", ax, "XVec", {1, 2}});
  // Once XVec is set the growth runs and fails, and the display keeps its zero records.
  EXPECT_EQ(err({"add", ax, column({1, 2})}), "SCROLLPLOT: Out of memory.");
  EXPECT_EQ(view().data().count, 0);
}

// On an empty display both commands print the fudging message with range [0 .. 0], return two
// empty values and leave the cursor at -1.
TEST_F(Commands, NoRecordsGetrecAndScrollReturnEmptyAndKeepTheCursor) {
  double h = init(3);
  for (const char *cmd : {"getrec", "scroll"}) {
    CallResult r = call({cmd, h, 1}, 2);
    EXPECT_FALSE(r.failed) << cmd;
    EXPECT_EQ(host.takePrinted(), "irec (0) is out of range [0 .. 0], fudging\n");
    ASSERT_EQ(r.outputs.size(), 2u);
    EXPECT_TRUE(r.outputs[0].isEmpty());
    EXPECT_TRUE(r.outputs[1].isEmpty());
    EXPECT_EQ(view().cursorRec, -1);
  }
}

TEST_F(Commands, RedrawCloseAndColormap) {
  double h = init(3);
  // redraw takes only the handle.
  EXPECT_EQ(err({"redraw", h, 1}), "SCROLLPLOT: 'Redraw' has one argument");
  ok({"redraw", h});
  // The colormap comes from the figure, not from the value given to "colormap". A 2x2 or a 0x3
  // figure colormap is refused.
  host.prop(fig, "Colormap") = Value::matrix(2, 2, {0, 0, 0, 0});
  EXPECT_EQ(err({"set", h, "colormap", 0}), "SCROLLPLOT: Invalid colormap");
  host.prop(fig, "Colormap") = Value::matrix(0, 3, {});
  EXPECT_EQ(err({"set", h, "colormap", 0}), "SCROLLPLOT: Invalid colormap");
  // Components are scaled by 255, so the row {1, 0, 0} becomes rgb(255, 0, 0).
  host.prop(fig, "Colormap") = Value::matrix(1, 3, {1, 0, 0});
  ok({"set", h, "colormap", "anything"});
  EXPECT_EQ(view().colormap, (std::vector<Colour>{rgb(255, 0, 0)}));
  double overlay = view().hOverlay;
  // close removes the display and deletes its overlay object. After that the handle is no longer
  // valid, so a second close fails.
  ok({"close", h});
  EXPECT_TRUE(mod().list.empty());
  EXPECT_FALSE(host.alive(overlay));
  EXPECT_EQ(err({"close", h}), "SCROLLPLOT: Second arg must be a valid scrollplot handle");
}

TEST_F(Commands, EchoLines) {
  struct Case {
    std::vector<Arg> args;
    const char *line;
  } cases[] = {
      {{"set", -1.5, "Zop", {1, -2.25}}, "scrollplot(set,-1.5 ,Zop,[1 -2.25 ])"},
      {{"add", {0.9996, 1.0004, NAN, INFINITY, -INFINITY}}, "scrollplot(add,[1 1 NaN Inf -Inf ])"},
      {{"add", 1e300}, nullptr},                               // a huge number prints in full
      {{"add", Value::matrix(0, 5, {})}, "scrollplot(add,)"},  // nothing beyond numel
      {{"add", Value::matrix(3, 2, {1, 2, 3, 4, 5, 6})}, "scrollplot(add,[1 2 3 ])"},
      {{"a_very_long_string_argument", "x"}, "scrollplot(a_very_long_string_,x)"},
  };
  // echoLine builds the echo from the argument values alone, without running a command.
  for (auto &c : cases) {
    std::vector<Value> values;
    for (auto &a : c.args) values.push_back(a.v);
    std::string line = echoLine(values);
    // 1e300 printed in full is 301 digits, and a scalar is followed by a space, so the line is 302
    // characters longer than "scrollplot(add,)".
    if (c.line)
      EXPECT_EQ(line, c.line);
    else
      EXPECT_EQ(line.size(), std::string("scrollplot(add,)").size() + 302);
  }
  // Past 78 characters a string closes the line; past 90 numbers stop.
  std::vector<Value> many{Value::str("set")};
  // Twelve 9-character entries ("Property" plus its comma) make 108 characters, past the 78 at
  // which strings stop, so the line ends with " ...)" and stays within 100.
  for (int k = 0; k < 12; ++k) many.push_back(Value::str("Property"));
  std::string line = echoLine(many);
  EXPECT_EQ(line.substr(line.size() - 5), " ...)");
  EXPECT_LE(line.size(), 100u);
  // 500 numbers would run to thousands of characters; the echo stops early and still closes the
  // bracket.
  std::vector<double> big(500, 123456.789);
  line = echoLine({Value::str("add"), Value::row(big)});
  EXPECT_LT(line.size(), 110u);
  EXPECT_EQ(line.substr(line.size() - 2), "])");
}

TEST_F(Commands, DebugFlagsAndSpecials) {
  // The level is cut to the whole number 512.
  ok({"debug", 512.7});
  EXPECT_EQ(mod().debugFlags, 512);
  // -2 prints the thread and redraw counters, all zero here.
  ok({"debug", -2});
  EXPECT_EQ(host.takePrinted(),
            "NumThreads = 0\n reMakeCnt =0,reDrawCnt=0,redrawfailcnt=0,redrawmakecnt=0\n");
  ok({"debug", -1});
  EXPECT_EQ(host.takePrinted(), "glDepthFunc = 201\n");  // no context yet: less
  // Negative levels with a second argument set module values: -10 sets teardownSkip, -12 sets
  // hiddenLineWidth and -13 sets flatView. None of these calls changes debugFlags.
  ok({"debug", -10, 32});
  ok({"debug", -12, 2.5});
  ok({"debug", -13, 0});
  ok({"debug", -5});
  ok({"debug", -99});
  EXPECT_EQ(mod().debugFlags, 512);
  EXPECT_EQ(mod().teardownSkip, 32);
  EXPECT_EQ(mod().hiddenLineWidth, 2.5);
  EXPECT_EQ(mod().flatView, 0);
  EXPECT_EQ(mod().solidStyle3d, 0);
  // NaN is not taken as a level, so the usage is printed.
  ok({"debug", NAN});  // not a number: the usage
  EXPECT_NE(host.takePrinted().find("Usage"), std::string::npos);
}

}  // namespace
}  // namespace scrollplot
