// References between displays and their destruction, and how a display shows itself in its
// host: the overlay, rate-limited uploads, restacking, user changes of limits and position.
#include <algorithm>

#include "fixture.h"

namespace scrollplot {
namespace {

class Views : public ScrollplotFixture {
 protected:
  double ax2 = 0, ax3 = 0;
  void SetUp() override {
    ScrollplotFixture::SetUp();
    ax2 = host.newAxes(fig, {0, 20, 10, 10});
    ax3 = host.newAxes(fig, {20, 20, 10, 10});
  }
  Sview *find(double h) {
    for (auto &p : mod().list)
      if (p->hAxis == h) return p.get();
    return nullptr;
  }
};

TEST_F(Views, ReferencesShareRecordsAndFollowChainsToTheOwner) {
  double a = init(3, {"Channels", 2, "Column", 2});
  ok({"addq", a, Value::matrix(3, 2, {1, 2, 3, 4, 5, 6})});
  double b = ok({"init", "Parent", ax2, "Data", a}, 1).scalar();
  EXPECT_EQ(find(b)->referred, find(a));
  EXPECT_EQ(find(b)->column, 2);
  EXPECT_EQ(find(b)->data().count, 1);
  // Adding to the first shows on the second.
  ok({"add", a, Value::matrix(3, 2, {1, 2, 3, 4, 5, 6})});
  ok({"redraw", b});
  EXPECT_EQ(call({"getrec", b, 2}, 2).outputs.at(1).num, (std::vector<double>{2, 2}));
  // A display referring to a referring display refers to the owner.
  double c = ok({"init", "Parent", ax3, "Data", b}, 1).scalar();
  EXPECT_EQ(find(c)->referred, find(a));
  EXPECT_EQ(find(a)->refCount, 2);
  EXPECT_EQ(find(b)->refCount, 0);

  const char *e = "SCROLLPLOT: ";
  EXPECT_EQ(err({"add", b, Value::matrix(3, 2, {1, 2, 3, 4, 5, 6})}),
            std::string(e) + "Add disallowed (reference object)");
  EXPECT_EQ(err({"close", a}), std::string(e) + "Can not close referred object");
  EXPECT_EQ(err({"set", a, "XVec", {1, 2}}),
            std::string(e) + "Cannot change XVector (this sview is being referred to)");
  EXPECT_EQ(err({"set", a, "Data", c}),  // a cycle
            std::string(e) + "Data value does not refer to a valid scrollplot object");
  EXPECT_EQ(err({"set", b, "Data", b}),
            std::string(e) + "Data value does not refer to a valid scrollplot object");

  // Data 0 drops the reference and brings back the own (empty) X vector.
  ok({"set", b, "Data", 0});
  EXPECT_EQ(find(b)->referred, nullptr);
  EXPECT_EQ(find(a)->refCount, 1);
  EXPECT_EQ(find(b)->data().nx(), 0u);
  // XVec at set on a referring display drops its reference too.
  ok({"set", c, "XVec", {1, 2, 3, 4}});
  EXPECT_EQ(find(a)->refCount, 0);
  EXPECT_EQ(find(c)->data().nx(), 4u);
  ok({"close", a});
}

TEST_F(Views, AGoneAxesDestroysItsDisplayAndReferencesAreDropped) {
  double a = init(3);
  ok({"addq", a, column({1, 2, 3})});
  double b = ok({"init", "Parent", ax2, "Data", a}, 1).scalar();
  double c = ok({"init", "Parent", ax3, "Data", a}, 1).scalar();
  double overlayA = find(a)->hOverlay;
  host.remove(ax);  // the user's axes is deleted (clf, close of the figure)
  ok({"ver"}, 2);   // any next call notices
  EXPECT_EQ(find(a), nullptr);
  EXPECT_FALSE(host.alive(overlayA));
  EXPECT_EQ(find(b)->referred, nullptr);
  EXPECT_EQ(find(c)->referred, nullptr);
  EXPECT_EQ(find(b)->data().count, 0);
  // An overlay deleted by the user destroys its display too.
  host.remove(find(b)->hOverlay);
  ok({"ver"}, 2);
  EXPECT_EQ(find(b), nullptr);
  EXPECT_NE(find(c), nullptr);
  ok({"close", c});
}

TEST_F(Views, ExitRemovesEveryOverlayThroughEvaluatedTextOnly) {
  double a = init(3);
  ok({"init", "Parent", ax2, "Data", a}, 1);
  ok({"init", "Parent", ax3, "Data", ax2}, 1);
  std::vector<double> overlays;
  for (auto &p : mod().list) overlays.push_back(p->hOverlay);
  host.calls.clear();
  atExit(host);
  EXPECT_TRUE(mod().list.empty());
  EXPECT_FALSE(mod().created);
  EXPECT_EQ(host.evals.size(), 3u);
  for (double h : overlays) EXPECT_FALSE(host.alive(h));
  EXPECT_TRUE(host.calls.empty());  // no call of a host function, no get or set
}

TEST_F(Views, InitBuildsAHiddenOverlayOverTheAxesWithoutTouchingTheFigure) {
  double h = init(3);
  Sview &v = view();
  EXPECT_FALSE(std::count(host.calls.begin(), host.calls.end(), "figure"));
  FakeObject &ov = host.objects.at(v.hOverlay);
  EXPECT_EQ(ov.parent, fig);
  EXPECT_EQ(ov.props["visible"].text, "off");
  EXPECT_EQ(ov.props["handlevisibility"].text, "off");
  EXPECT_EQ(ov.props["hittest"].text, "off");
  EXPECT_EQ(ov.props["ydir"].text, "reverse");
  EXPECT_EQ(ov.props["xlim"].num, (std::vector<double>{0.5, 10.5}));
  EXPECT_EQ(ov.props["units"].text, "pixels");
  EXPECT_EQ(ov.props["position"].num, host.prop(ax, "Position").num);
  FakeObject &img = host.objects.at(v.hImage);
  EXPECT_EQ(img.props["tag"].text, "scrollplot");
  EXPECT_EQ(img.props["cdata"].dims, (std::vector<size_t>{10, 10, 3}));
  EXPECT_EQ(host.prop(fig, "CurrentAxes").scalar(), ax);
  auto &kids = host.objects.at(fig).kids;
  auto at = std::find(kids.begin(), kids.end(), v.hOverlay);
  ASSERT_NE(at, kids.end());
  EXPECT_EQ(*(at + 1), ax);  // directly above the user's axes
  EXPECT_EQ(host.uploads, 1);
  ok({"close", h});
}

TEST_F(Views, AddUploadsAreRateLimitedOtherCommandsUploadWhatIsPending) {
  double h = init(3);
  int base = host.uploads;
  host.clock = 100;
  ok({"add", h, column({1, 2, 3})});
  EXPECT_EQ(host.uploads, base + 1);
  host.clock = 120;  // 20 ms later: waits
  ok({"add", h, column({1, 2, 3})});
  EXPECT_EQ(host.uploads, base + 1);
  EXPECT_TRUE(view().pending);
  host.clock = 140;  // 40 ms after the last upload
  ok({"add", h, column({1, 2, 3})});
  EXPECT_EQ(host.uploads, base + 2);
  host.clock = 141;
  ok({"add", h, column({1, 2, 3})});
  EXPECT_EQ(host.uploads, base + 2);
  ok({"getrec", h, 1}, 2);  // any other command shows what is pending
  EXPECT_EQ(host.uploads, base + 3);
  ok({"getrec", h, 1}, 2);  // nothing pending: no upload
  EXPECT_EQ(host.uploads, base + 3);
  ok({"addq", h, column({1, 2, 3})});  // addq draws nothing
  EXPECT_EQ(host.uploads, base + 3);
}

TEST_F(Views, AnOverlayBelowItsAxesIsPutBackDirectlyAboveIt) {
  double h = init(3);
  double ov = view().hOverlay;
  auto &kids = host.objects.at(fig).kids;
  kids.erase(std::find(kids.begin(), kids.end(), ax));
  kids.insert(kids.begin(), ax);  // what axes(ax) does
  ok({"redraw", h});
  auto at = std::find(kids.begin(), kids.end(), ax);
  ASSERT_NE(at, kids.begin());
  EXPECT_EQ(*(at - 1), ov);
  EXPECT_EQ(host.prop(ov, "HandleVisibility").text, "off");
  EXPECT_EQ(host.prop(ax, "HandleVisibility").text, "on");
}

TEST_F(Views, UserChangesOfLimitsAndPositionAreTakenAtTheNextUpload) {
  double h = init(3, {"Solid", "off"});
  ok({"add", h, column({1, 2, 3}), 1});
  host.prop(ax, "YLim") = Value::row({-4, 4});
  host.prop(ax, "XLim") = Value::row({0, 1});
  ok({"redraw", h});
  EXPECT_EQ(view().viewLo, -4);
  EXPECT_EQ(view().viewHi, 4);
  EXPECT_EQ(view().xHi, 1);
  // New units: the axes' limits are taken anew in stored units.
  ok({"set", h, "YUnit", 2, "XUnit", 10});
  EXPECT_EQ(view().viewLo, -8);
  EXPECT_EQ(view().viewHi, 8);
  EXPECT_EQ(view().xHi, 10);
  host.prop(ax, "Position") = Value::row({5, 5, 22, 12});
  ok({"redraw", h});
  EXPECT_EQ(view().drawW(), 20);
  EXPECT_EQ(view().drawH(), 10);
  EXPECT_EQ(host.prop(view().hOverlay, "Position").num, (std::vector<double>{5, 5, 22, 12}));
  EXPECT_EQ(host.prop(view().hOverlay, "XLim").num, (std::vector<double>{0.5, 22.5}));
  EXPECT_EQ(host.prop(view().hImage, "CData").dims, (std::vector<size_t>{12, 22, 3}));
  // A failed limit write (equal ends) is ignored and not taken for a user change.
  ok({"set", h, "XVec", 7});
  EXPECT_EQ(view().xLo, 7);
  EXPECT_EQ(view().xHi, 7);
  ok({"redraw", h});
  EXPECT_EQ(view().xLo, 7);
}

TEST_F(Views, InitWithoutAFigureOrAxesCreatesThem) {
  host.objects.at(0).props["currentfigure"] = Value::empty();
  ok({"debug", 4});
  double h = ok({"init", "XVec", {1, 2}}, 1).scalar();
  EXPECT_NE(h, ax);
  std::string out = host.takePrinted();
  EXPECT_NE(out.find("Sview: no figure, so creating one..\n"), std::string::npos);
  EXPECT_NE(out.find("Sview: no Axis, so creating one..\n"), std::string::npos);
  host.failing.insert("axes");
  host.objects.at(0).props["currentfigure"] = Value::empty();
  EXPECT_EQ(err({"init"}), "SCROLLPLOT: No current axis");
  EXPECT_EQ(mod().list.size(), 1u);
}

TEST_F(Views, VisibleOffHidesAndDrawsNothingUntilOn) {
  double h = init(3, {"Solid", "off"});
  ok({"set", h, "Visible", "off"});
  EXPECT_EQ(host.prop(view().hImage, "Visible").text, "off");
  int uploads = host.uploads;
  ok({"add", h, column({1, 1, 1}), 0.5});
  EXPECT_EQ(host.uploads, uploads);
  ok({"set", h, "Visible", "on"});
  EXPECT_EQ(host.prop(view().hImage, "Visible").text, "on");
  Raster2d full(view().drawW(), view().drawH(), 0);
  view().fullRedrawInto(full);
  EXPECT_EQ(view().bitmap, full);
}

}  // namespace
}  // namespace scrollplot
