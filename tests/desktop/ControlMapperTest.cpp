// The control mapper over a headless dialog: conversions both ways and the validation table.

#include "desktop/ControlMapper.h"
#include "gui/GuiTestSupport.h"
#include "gui/ZuControls.h"
#include "gui/ZuPanel.h"

#include "ZuDate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The ids tie the template items to the bindings: a control is found in the window and in the
// mapper by the same number.
constexpr unsigned long DIALOG = 951;
constexpr unsigned long EDIT = 1101;
constexpr unsigned long CHECK = 1102;
constexpr unsigned long LIST = 1103;
constexpr unsigned long COMBO = 1104;

class MapperDialog : public ZuDialog {
public:
    MapperDialog() : ZuDialog(nullptr, DIALOG) {}
    // Destroys the window while this class is still whole, so a callback made meanwhile reaches
    // the overrides here.
    ~MapperDialog() override { ZuWindow::destroy(); }
    void onDialogInit() override {}
    void onDialogClose() override {}
};

class ControlMapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A static is initialised once per process, so the window system is started and the
        // template added only for the first test; later tests just open a new dialog from it.
        static bool registered = [] {
            guitest::startHeadless();
            ZuDialogTemplate t;
            t.title = "Mapper";
            t.style = WS_POPUP | WS_CAPTION;
            t.width = 100;
            t.height = 140;
            t.items = {{EDIT, "EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 5, 5, 80, 14},
                       {CHECK, "BUTTON", "Box", WS_TABSTOP | BS_AUTOCHECKBOX, 0, 5, 25, 80, 10},
                       {LIST, "LISTBOX", "", WS_TABSTOP, 0, 5, 40, 80, 30},
                       {COMBO, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWNLIST, 0, 5, 75, 80, 60}};
            ZuWindowSystem::addDialogTemplate(DIALOG, t);
            return true;
        }();
        (void)registered;
        // The window must exist before the tests run, as type and shown look up the edit through
        // its handle.
        dialog.show(false);
        mapper.init(&dialog);
    }
    // The bound variables are locals of the test body and already gone here, so clearing may drop
    // the bindings but must not read or write through them.
    void TearDown() override { mapper.clear(); }

    // Sets the text in the window itself, past the mapper, the way a user's input would arrive.
    void type(const char* text)
    {
        ZuWindowSystem::setWindowText(ZuWindowSystem::getDlgItem(dialog.getWindowHandle(), EDIT),
                                      text);
    }
    std::string shown()
    {
        return std::string(static_cast<const char*>(ZuWindowSystem::getWindowText(
            ZuWindowSystem::getDlgItem(dialog.getWindowHandle(), EDIT))));
    }
    // EDIT must be bound, since the result of find is used without a check, and bound as an edit
    // field for the cast to hold.
    unsigned long backColor()
    {
        return static_cast<ZuControlEdit*>(mapper.find(EDIT)->control.get())->getBackColor();
    }

    MapperDialog dialog;
    ControlMapper mapper;
};

TEST_F(ControlMapperTest, ValidationTable)
{
    struct Case {
        const char* kind;
        const char* text;
        bool required;
        bool allowEmpty;
        const char* regex;
        bool valid;
    };
    // A required number must not be zero: "0", "0,00" and "abc", which reads as 0, all fail, while
    // "abc" passes when the field is optional. For texts, allowEmpty lets an empty required field
    // through. A pattern has to fit as well, so "8080x" fails although it starts with a number.
    const Case cases[] = {
        {"text", "", true, false, "", false},
        {"text", "", true, true, "", true},
        {"text", "", false, false, "", true},
        {"text", "localhost", true, false, "", true},
        {"text", "localhost", true, false, "^[0-9.]+$", false},
        {"text", "127.0.0.1", true, false, "^[0-9.]+$", true},
        {"text", "x", true, false, "([", false},  // a pattern that does not compile never matches
        {"unsigned", "abc", true, false, "", false},
        {"unsigned", "abc", false, false, "", true},
        {"unsigned", "0", true, false, "", false},
        {"unsigned", "8080", true, false, "^[0-9]{1,5}$", true},
        {"unsigned", "8080x", true, false, "^[0-9]{1,5}$", false},
        {"int", "-5", true, false, "", true},
        {"double", "0,00", true, false, "", false},
        {"double", "3,5", true, false, "", true},
    };
    unsigned unsignedValue = 0;
    int intValue = 0;
    double doubleValue = 0;
    ZuString textValue;
    // Each case binds the same edit again, which replaces the binding of the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " '" + c.text + "' /" + c.regex + "/");
        std::string kind = c.kind;
        if (kind == "text")
            mapper.addText(EDIT, &textValue);
        else if (kind == "unsigned")
            mapper.addUnsigned(EDIT, &unsignedValue);
        else if (kind == "int")
            mapper.addInt(EDIT, &intValue);
        else
            mapper.addDouble(EDIT, &doubleValue);
        ASSERT_NE(mapper.setValidation(EDIT, c.regex, c.required, 2, true, c.allowEmpty), nullptr);
        type(c.text);
        EXPECT_EQ(mapper.validateAll(), c.valid);
        EXPECT_EQ(backColor(), c.valid ? ControlMapper::VALID_BACK_COLOR
                                       : ControlMapper::INVALID_BACK_COLOR);
    }
    // An id without a binding gives null.
    EXPECT_EQ(mapper.setValidation(4711, "", true, 2, false, false), nullptr);
}

TEST_F(ControlMapperTest, ConversionsBothWays)
{
    unsigned port = 0;
    mapper.addUnsigned(EDIT, &port);
    type("abc");
    mapper.readAll();
    EXPECT_EQ(port, 0u);
    // writeAll goes from the variable to the control, readAll from the control to the variable.
    port = 8443;
    mapper.writeAll();
    EXPECT_EQ(shown(), "8443");

    // A second binding of the id replaces the first.
    double amount = 2.5;
    mapper.addDouble(EDIT, &amount);
    // Two decimals apply both ways: 2.5 is shown as "2,50", and "3,14159" is read back as 3.14.
    // The decimal sign is a comma.
    mapper.setPrecision(EDIT, true, 2);
    mapper.writeAll();
    EXPECT_EQ(shown(), "2,50");
    type("3,14159");
    mapper.read(EDIT);
    EXPECT_DOUBLE_EQ(amount, 3.14);
    // A minus sign after the number counts too.
    type("12-");
    mapper.read(EDIT);
    EXPECT_DOUBLE_EQ(amount, -12.0);
    // A marker value: if the first binding were still alive, readAll would turn it into 77.
    port = 1;
    type("77");
    mapper.readAll();
    EXPECT_EQ(port, 1u) << "the replaced binding no longer reads";

    bool ticked = true;
    mapper.addCheck(CHECK, &ticked);
    mapper.writeAll();
    // Flipped after writing, so only a value that really comes back from the control can make it
    // true again.
    ticked = false;
    mapper.read(CHECK);
    EXPECT_TRUE(ticked);
    EXPECT_TRUE(mapper.remove(CHECK));
    // The second call finds nothing left to remove.
    EXPECT_FALSE(mapper.remove(CHECK));
}

TEST_F(ControlMapperTest, DatesAndNamedTexts)
{
    ZuDate date;
    // The hour is 8 on purpose: reading a date sets it to 12, checked below.
    date.parse(2020, 1, 2, 8, 0, 0);
    mapper.addDate(EDIT, &date);
    mapper.writeAll();
    EXPECT_EQ(shown(), "02.01.2020");
    type("05.03.2024");
    EXPECT_TRUE(mapper.validateAll());
    // Reading also takes a short year, which the pattern does not pass.
    type("5.3.24");
    EXPECT_FALSE(mapper.validateAll());
    mapper.readAll();
    EXPECT_EQ(date.getYear(), 2024);
    EXPECT_EQ(date.getMonth(), 3);
    EXPECT_EQ(date.getDay(), 5);
    EXPECT_EQ(date.getHour(), 12);
    // Too few pieces: the date stays; any one character separates in the pattern, but only a
    // "." is cut at when reading.
    type("1.1");
    EXPECT_FALSE(mapper.validateAll());
    mapper.readAll();
    EXPECT_EQ(date.getDay(), 5);
    type("01x02x2024");
    EXPECT_TRUE(mapper.validateAll());
    mapper.readAll();
    // The text passed the pattern, yet reading found no "." to cut at, so March stays and February
    // is not taken over.
    EXPECT_EQ(date.getMonth(), 3);
    type("");
    EXPECT_FALSE(mapper.validateAll()) << "a date is required";

    ControlMapper::NamedTexts texts;
    mapper.addNamedText(EDIT, "serverAdmin", &texts);
    mapper.writeAll();
    // A key that is not in the map yet is shown as empty text; reading then adds it. The key also
    // becomes the control's name.
    EXPECT_EQ(shown(), "");
    type("admin@example.test");
    mapper.readAll();
    ASSERT_TRUE(texts.containsKey("serverAdmin"));
    EXPECT_STREQ(texts.get("serverAdmin"), "admin@example.test");
    EXPECT_STREQ(mapper.find(EDIT)->control->getName(), "serverAdmin");
}

TEST_F(ControlMapperTest, ListsSelectTheEntryOfTheirVariable)
{
    // Each pair is the value kept in the variable and the label shown in the list.
    const ControlMapper::Options levels = {{"0", "Quiet"}, {"1", "Status"}, {"2", "Notices"}};
    for (bool comboBox : {false, true}) {
        SCOPED_TRACE(comboBox ? "combo box" : "list box");
        unsigned long id = comboBox ? COMBO : LIST;
        int level = 2;
        ZuString name = "1";
        mapper.addListInt(id, &level, &levels, comboBox);
        mapper.writeAll();
        // One cast serves both kinds, so the combo box control has to derive from the list box
        // control.
        auto* list = dynamic_cast<ZuControlListBox*>(mapper.find(id)->control.get());
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->getItemCount(), 3u);
        ZuString shownLabel;
        // Level 2 matches the value "2" of the third entry, whose label is then the selected one.
        ASSERT_TRUE(list->getItemText(shownLabel));
        EXPECT_STREQ(shownLabel, "Notices");
        list->selectItem(0);
        mapper.readAll();
        EXPECT_EQ(level, 0);

        // The same entries by their value text; an unknown value selects the first entry.
        mapper.addListString(id, &name, &levels, comboBox);
        mapper.writeAll();
        // Fetched anew, because binding the id again replaced the control and the old pointer may
        // no longer be valid.
        list = dynamic_cast<ZuControlListBox*>(mapper.find(id)->control.get());
        ASSERT_TRUE(list->getItemText(shownLabel));
        EXPECT_STREQ(shownLabel, "Status");
        // No entry has the value "7". Writing selects the first entry and reading stores its
        // value, so the unknown value is lost and becomes "0".
        name = "7";
        mapper.writeAll();
        mapper.readAll();
        EXPECT_STREQ(name, "0");
        EXPECT_TRUE(mapper.validateAll());
        // Drops the bindings to level and name before both go out of scope, and the next round
        // starts with an empty mapper.
        mapper.clear();
        mapper.init(&dialog);
    }
}

TEST_F(ControlMapperTest, AnInvalidEditTurnsWhiteAgainOnceFixed)
{
    ZuString host;
    // No validation is set here, so this also shows the default: an empty text is refused.
    mapper.addText(EDIT, &host);
    type("");
    EXPECT_FALSE(mapper.validateAll());
    EXPECT_EQ(backColor(), ControlMapper::INVALID_BACK_COLOR);
    type("example.org");
    EXPECT_TRUE(mapper.validateAll());
    EXPECT_EQ(backColor(), ControlMapper::VALID_BACK_COLOR);
    mapper.readAll();
    EXPECT_STREQ(host, "example.org");
}

}  // namespace
