// Display devices and modes against a provider of the test's own.

#include "gui/GuiTestSupport.h"
#include "gui/ZuDisplay.h"
#include "ZuException.h"
#include "ZuSystemInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Answers the library's display questions from public fields that a test fills, and keeps what it
// was asked: the names in askedFor, the modes in applied, the number of listings. A test changes
// the fields between calls to play another machine.
class FakeProvider : public ZuDisplayProvider {
public:
    std::vector<Output> outputs;
    std::vector<ZuDisplayMode> modes;
    ZuDisplayMode current{800, 600, 32, 60};
    // When false, applyMode refuses every mode, which the library has to turn into an exception.
    bool accept = true;
    std::vector<ZuDisplayMode> applied;
    std::vector<std::string> askedFor;
    // Lets a test show that a lookup was answered without asking for the outputs again.
    int listings = 0;

    bool listOutputs(std::vector<Output>& out) override
    {
        ++listings;
        out = outputs;
        return true;
    }
    void listModes(const char* name, std::vector<ZuDisplayMode>& out) override
    {
        // A std::string cannot be made from a null pointer, so the nameless request for the
        // primary device is noted as "(primary)".
        askedFor.push_back(name != nullptr ? name : "(primary)");
        out = modes;
    }
    bool currentMode(const char*, ZuDisplayMode& out) override
    {
        out = current;
        return true;
    }
    bool applyMode(const char*, const ZuDisplayMode& mode) override
    {
        // Noted before the answer, so a refused mode is in the list as well.
        applied.push_back(mode);
        return accept;
    }
};

class ZuDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        guitest::startHeadless();
        // The two flags are primary and mirror. The mirror comes first, so simply taking the first
        // output would choose the wrong device.
        fake.outputs = {{"VGA-1", "mirror", false, true}, {"DP-1", "X11 output DP-1", true, false},
                        {"HDMI-1", "X11 output HDMI-1", false, false}};
        // Width, height, depth and rate. ModeFilters counts on this mix: four modes are 1024 wide,
        // three of these have 32 bits, and one mode has 75 Hz.
        fake.modes = {{1024, 768, 32, 60}, {1024, 768, 32, 75}, {1024, 768, 32, 85},
                      {1280, 1024, 32, 60}, {1024, 768, 16, 0}};
        ZuDisplayProvider::install(&fake);
    }
    // The library holds a pointer to the fixture's member, so it has to be taken back before the
    // fixture is destroyed.
    void TearDown() override { ZuDisplayProvider::install(nullptr); }

    FakeProvider fake;
};

TEST_F(ZuDisplayTest, DevicesSkipMirrorsAndThePrimaryIsChosen)
{
    ZuDisplayDeviceTable devices;
    ZuSystem::getDisplayDevices(devices);
    ASSERT_EQ(devices.size(), 2u);
    std::string names;
    while (devices.hasMoreElements())
        names += std::string(devices.getCurrentValue().getDeviceName()) + " ";
    EXPECT_EQ(names, "DP-1 HDMI-1 ");
    // Refreshes the global primary device and the table in the system information, both checked
    // below.
    ZuSystem::enumerateDisplayDevices();
    EXPECT_STREQ(ZULIB_DISPLAY_DEVICE_PRIMARY.getDeviceName(), "DP-1");
    const ZuSystemInfo& info = ZuSystem::getSystemInfo();
    EXPECT_STREQ(info.getPrimaryDisplayDevice().getDeviceName(), "DP-1");
    EXPECT_EQ(info.getDisplayDevices().size(), 2u) << "the system information keeps the table";
    // With no outputs the table becomes empty, but the primary device stays usable under a general
    // name and description.
    fake.outputs.clear();
    ZuSystem::enumerateDisplayDevices();
    EXPECT_STREQ(ZULIB_DISPLAY_DEVICE_PRIMARY.getDeviceName(), "display");
    EXPECT_STREQ(ZULIB_DISPLAY_DEVICE_PRIMARY.getDescription(), "Primary Display");
    EXPECT_STREQ(info.getPrimaryDisplayDevice().getDescription(), "Primary Display");
    EXPECT_EQ(info.getDisplayDevices().size(), 0u);
}

TEST_F(ZuDisplayTest, FindingADevice)
{
    ZuDisplayDevice out;
    // Compared with the value before, so listings made earlier do not matter.
    int before = fake.listings;
    EXPECT_TRUE(ZuSystem::getDisplayDevice("", out));
    EXPECT_EQ(fake.listings, before) << "the primary device is known without listing";
    EXPECT_TRUE(ZuSystem::getDisplayDevice("HDMI-1", out));
    EXPECT_FALSE(out.isPrimary());
    EXPECT_FALSE(ZuSystem::getDisplayDevice("hdmi-1", out)) << "names are compared exactly";
    EXPECT_FALSE(ZuSystem::getDisplayDevice("VGA-1", out)) << "mirrors are no devices";
}

TEST_F(ZuDisplayTest, ModeFilters)
{
    ZuDisplayDevice secondary("HDMI-1", "", false, nullptr);
    struct Case {
        ZuULong x, y, bpp, hz;
        size_t count;
    };
    // A zero filter lets every value pass; the others must match exactly and together. 1024 x 768
    // with 32 bits gives three modes because the rate is left open.
    for (const Case& c : {Case{0, 0, 0, 0, 5}, Case{1024, 0, 0, 0, 4}, Case{1024, 768, 32, 0, 3},
                          Case{0, 0, 0, 75, 1}, Case{640, 0, 0, 0, 0}}) {
        ZuDisplayModeList modes;
        ZuSystem::getDisplayModes(modes, secondary, c.x, c.y, c.bpp, c.hz);
        EXPECT_EQ(modes.size(), c.count) << c.x << " " << c.bpp << " " << c.hz;
    }
    EXPECT_EQ(fake.askedFor.back(), "HDMI-1");
    ZuDisplayModeList modes;
    // The device's own name "display" must not reach the provider: for a primary device it gets a
    // null name.
    ZuSystem::getDisplayModes(modes, ZuDisplayDevice("display", "", true, nullptr), 0, 0, 0, 0);
    EXPECT_EQ(fake.askedFor.back(), "(primary)") << "a primary device goes by no name";
}

TEST_F(ZuDisplayTest, OptimalModeTakesTheFirstRateAboveTheLimit)
{
    ZuDisplayMode current;
    ZuDisplayDevice primary("DP-1", "", true, nullptr);
    // The rates at this size are 60, 75 and 85. With the limit 70, 60 is too low and 75 is the
    // first above it, so 85 is not tried.
    EXPECT_TRUE(ZuSystem::setOptimalDisplayMode(current, primary, 1024, 768, 32, 70));
    ASSERT_EQ(fake.applied.size(), 1u);
    EXPECT_EQ(fake.applied[0].getFrequency(), 75u);
    EXPECT_EQ(current.getXRes(), 800u) << "current keeps the mode read first";
    // The current width already fits: nothing is applied.
    fake.current = ZuDisplayMode(1024, 768, 32, 60);
    // True without a change, although the current 60 Hz lies below the limit: the width alone
    // decides. The count of applied modes stays at one.
    EXPECT_TRUE(ZuSystem::setOptimalDisplayMode(current, primary, 1024, 768, 32, 70));
    EXPECT_EQ(fake.applied.size(), 1u);
    fake.current = ZuDisplayMode(800, 600, 32, 60);
    // No mode is 1600 wide, which is reported by false and not by an exception.
    EXPECT_FALSE(ZuSystem::setOptimalDisplayMode(current, primary, 1600, 1200, 32, 70));
}

TEST_F(ZuDisplayTest, RefusedModesThrow)
{
    fake.accept = false;
    struct Case {
        ZuDisplayDevice device;
        const char* message;
    };
    // Only the message for a secondary device carries the device's name; the id is -3 in both
    // cases.
    for (const Case& c : {Case{ZuDisplayDevice("DP-1", "", true, nullptr), "Cannot set display mode."},
                          Case{ZuDisplayDevice("HDMI-1", "", false, nullptr), "Cannot set display mode for HDMI-1"}}) {
        try {
            ZuSystem::setDisplayMode(ZuDisplayMode(1024, 768, 32, 60), c.device);
            ADD_FAILURE() << "no exception";
        } catch (const ZuSystemException& e) {
            EXPECT_STREQ(e.getMessage(), c.message);
            EXPECT_EQ(e.getId(), -3);
        }
    }
}

}  // namespace
