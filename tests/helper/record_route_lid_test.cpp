// The pieces of the recorder that are pure rules: the input route from source
// properties, the closed-lid notice, the lid files, the probe trace, the
// rebuild's silence threshold, the mix tick arithmetic and the input names.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "helper/lid_check.h"
#include "helper/record_mic_source.h"
#include "helper/record_session.h"
#include "helper/route_input.h"
#include "tests/helper/helper_harness.h"

namespace bm::helper {
namespace {

using Props = std::map<std::string, std::string>;

// The member order matters, since the tables below fill it by position. A row that gives only
// properties describes an ordinary source with one channel that is not a monitor.
struct FakeSource {
  Props props;
  bool monitor = false;
  unsigned channels = 1;
};

// Looks the device up through a reader over the map. A name the map lacks reads as null, which is
// how a master that no longer exists is played. The reader holds the map by reference and is used
// only within this call.
InputRoute route_of(const std::string& device, const std::map<std::string, FakeSource>& sources) {
  EvidenceReader read = [&](const std::string& name) -> std::optional<DeviceEvidence> {
    auto it = sources.find(name);
    if (it == sources.end()) return std::nullopt;
    return evidence_from_properties(it->second.props, it->second.monitor, it->second.channels);
  };
  return resolve_input_route(device, read);
}

TEST(InputRouteTest, RoutesFromSourceProperties) {
  // The "internal" row sets two properties that disagree, so it pins the form factor as stronger
  // than a usb bus. The remap rows name another row as their master, and "self", "loop-a" and
  // "loop-b" never reach a real device.
  const std::map<std::string, FakeSource> sources = {
      {"internal", {{{"device.form_factor", "internal"}, {"device.bus", "usb"}}}},
      {"onboard", {{{"device.bus", "pci"}}}},
      {"soc", {{{"device.bus", "platform"}}}},
      {"usb", {{{"device.bus", "usb"}}}},
      {"bt", {{{"device.bus", "bluetooth"}}}},
      {"virtual", {{}}},
      {"monitor", {{{"device.class", "monitor"}}, true}},
      {"no-channels", {{{"device.bus", "pci"}}, false, 0}},
      {"remap-internal", {{{"device.master_device", "internal"}}}},
      {"remap-usb", {{{"device.master_device", "usb"}}}},
      {"remap-remap", {{{"device.master_device", "remap-internal"}}}},
      {"remap-monitor", {{{"device.master_device", "monitor"}}}},
      {"remap-missing", {{{"device.master_device", "gone"}}}},
      {"self", {{{"device.master_device", "self"}}}},
      {"loop-a", {{{"device.master_device", "loop-b"}}}},
      {"loop-b", {{{"device.master_device", "loop-a"}}}},
  };
  // A source that is itself a monitor or has no channels gives no_input, while a remap gives
  // unknown when its master is a monitor, is missing or leads back to itself.
  const std::pair<std::string, InputRoute> cases[] = {
      {"internal", InputRoute::built_in},
      {"onboard", InputRoute::built_in},
      {"soc", InputRoute::built_in},
      {"usb", InputRoute::other},
      {"bt", InputRoute::other},
      {"virtual", InputRoute::other},
      {"monitor", InputRoute::no_input},
      {"no-channels", InputRoute::no_input},
      {"remap-internal", InputRoute::built_in},
      {"remap-usb", InputRoute::other},
      {"remap-remap", InputRoute::built_in},
      {"remap-monitor", InputRoute::unknown},  // the only member has no input
      {"remap-missing", InputRoute::unknown},
      {"gone", InputRoute::unknown},
      {"self", InputRoute::unknown},
      {"loop-a", InputRoute::unknown},
  };
  for (const auto& [device, want] : cases) {
    EXPECT_EQ(route_of(device, sources), want) << device;
  }
}

TEST(InputRouteTest, DepthLimitAndAggregateMembers) {
  // A chain of eight combinations above a built-in device is too deep; seven is not.
  std::map<std::string, FakeSource> chain = {{"mic", {{{"device.form_factor", "internal"}}}}};
  std::string below = "mic";
  for (int i = 1; i <= 8; ++i) {
    std::string name = "level" + std::to_string(i);
    // Each level names the one before it as master, so level1 sits on "mic" and levelN has N
    // combinations above the device.
    chain[name] = {{{"device.master_device", below}}};
    below = name;
  }
  EXPECT_EQ(route_of("level7", chain), InputRoute::built_in);
  EXPECT_EQ(route_of("level8", chain), InputRoute::unknown);

  // Several members: those without input are left out of the decision.
  auto with_members = [](std::vector<std::string> members) {
    // Each entry gives the transport, whether the device has input, and the members, which only
    // "agg" has.
    std::map<std::string, DeviceEvidence> ev = {
        {"in", {kTransportBuiltIn, true, std::nullopt}},
        {"usb", {kTransportUsb, true, std::nullopt}},
        {"silent", {kTransportUsb, false, std::nullopt}},
        {"agg", {kTransportAggregate, true, members}},
    };
    return resolve_input_route("agg", [ev](const std::string& n) -> std::optional<DeviceEvidence> {
      auto it = ev.find(n);
      return it == ev.end() ? std::nullopt : std::optional(it->second);
    });
  };
  // "silent" is a USB device, so counting it would turn this answer into other, as "usb" does in
  // the next check.
  EXPECT_EQ(with_members({"in", "silent"}), InputRoute::built_in);
  EXPECT_EQ(with_members({"in", "usb"}), InputRoute::other);
  EXPECT_EQ(with_members({}), InputRoute::unknown);
  // The member is built-in every time, so it is the length of the list that makes the route
  // unknown.
  EXPECT_EQ(with_members(std::vector<std::string>(65, "in")), InputRoute::unknown);
  EXPECT_EQ(input_route_from_raw(2), InputRoute::built_in);
  // A raw number outside the enum gives null, not InputRoute::unknown.
  EXPECT_EQ(input_route_from_raw(4), std::nullopt);
}

TEST(LidWarningTest, NoticeStandsThroughUnknownAndClearsOnce) {
  // One object serves the whole sequence, so the order of the calls below is part of the test.
  LidWarning w;
  const std::string closed = std::string(" ") + std::string(kClosedLidText);
  const std::string cleared = std::string(" ") + std::string(kLidClearedText);
  EXPECT_EQ(w.route_message("a", std::nullopt), "a");  // nothing known, nothing claimed
  EXPECT_EQ(w.route_message("b", false), "b");
  EXPECT_EQ(w.route_message("c", true), "c" + closed);
  // A null reading changes nothing: the notice raised by "c" is repeated here, and "e" can still
  // clear it.
  EXPECT_EQ(w.route_message("d", std::nullopt), "d" + closed);
  EXPECT_EQ(w.route_message("e", false), "e" + cleared);
  EXPECT_EQ(w.route_message("f", false), "f");
  EXPECT_FALSE(w.warned());
}

TEST(LidStateTest, AcpiButtonFiles) {
  // This is the harness's type in bm::helper::testing; gtest's own ::testing::TempDir is a
  // function.
  testing::TempDir dir;
  EXPECT_EQ(lid_closed_from_acpi(dir.path() / "absent"), std::nullopt);
  std::filesystem::create_directories(dir.path() / "LID0");
  EXPECT_EQ(lid_closed_from_acpi(dir.path()), std::nullopt);  // no state file
  struct Case {
    std::string text;
    std::optional<bool> want;
  };
  for (const Case& c : {Case{"state:      closed\n", true}, Case{"state:      open\n", false},
                        Case{"state: unknown\n", std::nullopt}, Case{"garbage", std::nullopt}}) {
    // The temporary stream truncates the file and closes it at the end of the statement, so each
    // case is on disk before it is read.
    std::ofstream(dir.path() / "LID0" / "state") << c.text;
    EXPECT_EQ(lid_closed_from_acpi(dir.path()), c.want) << c.text;
  }
}

TEST(LidProbeDiagnosticTest, WritesAtMostSixteenLinesWhenEnabled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LidProbeDiagnostic off(false, fds[1]);
  off.report("lid", 0, 1);
  LidProbeDiagnostic on(true, fds[1]);
  on.report("transport", 0, kTransportBuiltIn);
  on.report("current-device", -1, 0);
  // With the two reports above this makes 22, of which 16 may be written.
  for (int i = 0; i < 20; ++i) on.report("poll-scheduled", 0, 0);
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // The loop ends only because the write end was closed above; with it open, read would wait
  // forever once the pipe was empty.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fds[0]);
  // Searching from position 0 matches only at the very start, so this also shows that the disabled
  // probe wrote nothing.
  EXPECT_EQ(text.rfind("lid-probe stage=transport status=0 value=1651274862\n"
                       "lid-probe stage=current-device status=-1 value=0\n"
                       "lid-probe stage=poll-scheduled status=0 value=0\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
}

TEST(RecordRulesTest, RebuildSilenceStartsAt251Milliseconds) {
  // Part milliseconds are dropped: 250,999,999 ns counts as 250 ms and gives null, and
  // 1,500,400,000 ns gives 1500.
  EXPECT_EQ(rebuild_silence_ms(250'999'999), std::nullopt);
  EXPECT_EQ(rebuild_silence_ms(251'000'000), 251);
  EXPECT_EQ(rebuild_silence_ms(1'500'400'000), 1500);
}

TEST(RecordRulesTest, MixTickCarriesTheFraction) {
  // At 48 frames per millisecond, 50.1 ms is 2404.8 frames: 2404 are due now and 0.8 is carried.
  MixDue due = mix_frames_due(50'100'000, 0);  // 0.0501 s
  EXPECT_EQ(due.frames, 2404);
  EXPECT_NEAR(due.carry, 0.8, 1e-6);
  // 50 ms is exactly 2400 frames, so the carried 0.8 passes through unchanged.
  MixDue next = mix_frames_due(50'000'000, due.carry);
  EXPECT_EQ(next.frames, 2400);
  EXPECT_NEAR(next.carry, 0.8, 1e-6);
  // 10,000 ns is 0.48 of a frame; with the 0.2 carried in, 0.68 waits for the next tick.
  MixDue tiny = mix_frames_due(10'000, 0.2);  // less than one frame due
  EXPECT_EQ(tiny.frames, 0);
  EXPECT_NEAR(tiny.carry, 0.68, 1e-9);
}

TEST(RecordRulesTest, InputNames) {
  // Text and parser must agree for each input, and the parser is exact about case.
  for (auto input : {RecordInput::mic, RecordInput::system, RecordInput::both}) {
    EXPECT_EQ(record_input_from_text(record_input_text(input)), input);
  }
  EXPECT_EQ(record_input_from_text("MIC"), std::nullopt);
  EXPECT_EQ(record_input_from_text(""), std::nullopt);
}

}  // namespace
}  // namespace bm::helper
