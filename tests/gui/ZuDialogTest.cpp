// Dialogs from template tables, the dialog registry, control binding through the control
// manager, and the dialog keyboard, driven headless.

#include "gui/GuiTestSupport.h"
#include "gui/ZuControls.h"
#include "ZuException.h"
#include "gui/ZuPanel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Ids shared by the template and the tests. The expected event strings spell the same numbers out
// ("command 1001/0"), so a changed id has to be changed there too.
constexpr ZuULong DIALOG = 901;
constexpr ZuULong EDIT = 1002;
constexpr ZuULong CHECK = 1012;
constexpr ZuULong START = 1001;
// With an item id of zero, a bound control reports the number in its "#1234" name as its command
// id; CommandIdsFromControlsMenusAndNames depends on this item.
constexpr ZuULong NAMED = 0;

// Called from SetUp before each test. The order of the items is part of the tests: it is the tab
// order that TabMovesAlongTheTabStopsAndWraps walks, and the edit gets the first focus because it
// is the first item with WS_TABSTOP.
void registerTemplate()
{
    ZuDialogTemplate t;
    t.title = "Test dialog";
    t.fontName = "MS Shell Dlg";
    t.points = 8;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    t.width = 200;
    t.height = 100;
    // The last four numbers of an item are x, y, width and height in dialog units, not pixels.
    // DialogUnitsBecomePixels computes with the edit's 7, 18 and 100.
    t.items = {
        {0xFFFF, "STATIC", "Host", 0, 0, 7, 7, 60, 8},
        {EDIT, "EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 7, 18, 100, 14},
        {CHECK, "BUTTON", "No HTTPS", WS_TABSTOP | BS_AUTOCHECKBOX, 0, 110, 20, 60, 10},
        {START, "BUTTON", "Start", WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 7, 80, 50, 14},
        {NAMED, "BUTTON", "Named", WS_TABSTOP, 0, 60, 80, 50, 14},
    };
    ZuWindowSystem::addDialogTemplate(DIALOG, t);
}

// A dialog that records what reaches it.
class RecordingDialog : public ZuDialog {
public:
    explicit RecordingDialog(ZuWindowContext* owner = nullptr) : ZuDialog(owner, DIALOG) {}
    // A virtual handler called during this destroy() still finds this class's override and its
    // events. In a base class destructor the derived part would already be gone.
    ~RecordingDialog() override { ZuWindow::destroy(); }

    std::vector<std::string> events;
    // -1000 means that nothing closes the dialog, which leaves 0 and other small numbers free as
    // real results.
    int closeWith = -1000;  // onDialogClose closes with this result when set
    // The result with which a command from START closes the dialog. Commands with other ids are
    // just recorded.
    int commandCloses = -1000;

    void onDialogInit() override
    {
        // The registry is asked at this very moment, so the event proves that the dialog was
        // registered before its initialisation handler ran.
        events.push_back(std::string("init ") + (isDialogWindow() ? "registered" : "unregistered"));
    }
    void onDialogClose() override
    {
        events.push_back("close request");
        if (closeWith != -1000)
            close(closeWith);
    }
    void onPanelCommand(unsigned long id, unsigned long code, ZuControl* control) override
    {
        // Builds "command id/code name". The name appears when a control object is bound to the
        // item: a bound Start button gives "command 1001/0 start", an unbound one "command
        // 1001/0".
        std::string event = "command ";
        event += std::to_string(id);
        event += '/';
        event += std::to_string(code);
        if (control != nullptr) {
            event += ' ';
            event += control->getName();
        }
        events.push_back(event);
        // Closing comes after the event is stored, so the command stands before "destroy" in the
        // list.
        if (commandCloses != -1000 && id == START)
            close(commandCloses);
    }
    void onWindowDestroy() override
    {
        events.push_back("destroy");
        ZuDialog::onWindowDestroy();
    }
};

class ZuDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        guitest::startHeadless();
        registerTemplate();
    }
};

TEST_F(ZuDialogTest, ModelessDialogLifecycleInOrder)
{
    RecordingDialog dialog;
    EXPECT_EQ(dialog.show(false), 1);
    // The handle is copied because it is still asked about after close(), when the object no
    // longer has it: the modal test finds 0 there.
    HWND window = dialog;
    EXPECT_TRUE(ZuSystem::isDialogWindow(window));
    ZuControlButton start(&dialog, "start", START);
    // The click is sent and handled before the call returns, while WM_CLOSE is posted and waits
    // for drain(). This fixes the order of the two events in the expected list.
    ZuWindowSystem::sendMessage(start, BM_CLICK, 0, 0);
    ZuWindowSystem::postMessage(window, WM_CLOSE, 0, 0);
    guitest::drain();
    EXPECT_TRUE(ZuWindowSystem::isWindow(window)) << "the library never closes a dialog itself";
    dialog.close(0);
    // Closing twice must be harmless: the expected list holds a single "destroy".
    dialog.close(0);
    EXPECT_FALSE(ZuWindowSystem::isWindow(window));
    EXPECT_FALSE(ZuSystem::isDialogWindow(window));
    // The edit is focused at initialisation: it reports EN_SETFOCUS.
    std::vector<std::string> expected{"init registered", "command 1002/256", "command 1001/0 start",
                                      "close request", "destroy"};
    EXPECT_EQ(dialog.events, expected);
}

TEST_F(ZuDialogTest, ModalDialogReturnsTheCloseResultAndLeavesTheRegistry)
{
    // The click is posted from onDialogInit: the modal loop serves it.
    HWND registeredDuringRun = 0;
    struct InitClick : RecordingDialog {
        HWND* seen;
        explicit InitClick(HWND* s) : seen(s) {}
        void onDialogInit() override
        {
            RecordingDialog::onDialogInit();
            *seen = getWindowHandle();
            // A sent click would call close() while onDialogInit is still running. Posted, it goes
            // to START, whose command then closes with commandCloses, so show(true) returns 7.
            HWND start = ZuWindowSystem::getDlgItem(getWindowHandle(), START);
            ZuWindowSystem::postMessage(start, BM_CLICK, 0, 0);
        }
    } modal(&registeredDuringRun);
    modal.commandCloses = 7;
    EXPECT_EQ(modal.show(true), 7);
    EXPECT_EQ(modal.getWindowHandle(), 0u);
    EXPECT_FALSE(ZuWindowSystem::isWindow(registeredDuringRun));
    EXPECT_FALSE(ZuSystem::isDialogWindow(registeredDuringRun)) << "a closed modal dialog leaves the registry";
    EXPECT_EQ(modal.events.back(), "destroy");
}

TEST_F(ZuDialogTest, MissingTemplateThrows)
{
    struct Missing : ZuDialog {
        Missing() : ZuDialog(nullptr, 4242) {}
        void onDialogInit() override {}
        void onDialogClose() override {}
    };
    struct Case {
        bool modal;
        const char* message;
    };
    // No template has the id 4242, so both ways of showing fail, each with its own message and the
    // id -1.
    for (const Case& c : {Case{true, "Cannot create modal dialog."}, Case{false, "Cannot create non modal dialog."}}) {
        Missing dialog;
        try {
            dialog.show(c.modal);
            // ADD_FAILURE lets the loop go on to the second case; FAIL would leave the test
            // function.
            ADD_FAILURE() << "no exception";
        } catch (const ZuDialogException& e) {
            EXPECT_STREQ(e.getMessage(), c.message);
            EXPECT_EQ(e.getId(), -1);
        }
    }
}

TEST_F(ZuDialogTest, CommandIdsFromControlsMenusAndNames)
{
    RecordingDialog dialog;
    dialog.show(false);
    ZuControlButton named(&dialog, "#1234", NAMED);
    // No control object is bound to the check box, so its command arrives with a null control and
    // is recorded without a name.
    HWND unregistered = ZuWindowSystem::getDlgItem(dialog, CHECK);
    // Drops the events of the initialisation and of the first focus, which would otherwise lead
    // the list.
    dialog.events.clear();
    ZuWindowSystem::sendMessage(named, BM_CLICK, 0, 0);
    ZuWindowSystem::sendMessage(unregistered, BM_CLICK, 0, 0);
    // A zero lParam names no control window, as with a menu command. The id need not belong to an
    // item of the dialog.
    ZuWindowSystem::sendMessage(dialog, WM_COMMAND, 1099, 0);
    std::vector<std::string> expected{"command 1234/0 #1234", "command 1012/0", "command 1099/0"};
    EXPECT_EQ(dialog.events, expected);
    dialog.close(0);
}

TEST_F(ZuDialogTest, CloseRequestAfterTheDialogLeftTheRegistryIsIgnored)
{
    RecordingDialog dialog;
    dialog.show(false);
    // Takes the dialog out of the registry but leaves its window alive. WM_CLOSE therefore still
    // arrives, yet must not reach onDialogClose.
    ZuSystem::removeDialogWindow(dialog);
    dialog.events.clear();
    ZuWindowSystem::sendMessage(dialog, WM_CLOSE, 0, 0);
    EXPECT_TRUE(dialog.events.empty());
    dialog.close(0);
}

TEST_F(ZuDialogTest, ReturnPressesTheDefaultButtonUnlessTheContextTakesIt)
{
    struct Navigating : RecordingDialog {
        bool takeReturn = false;
        // Returning true says that the context dealt with the key. The default button is then not
        // pressed, though isDialogMessage reports the key as handled either way.
        bool setFocusNextControl(ZuControl& control, bool enter) override
        {
            events.push_back(std::string("next ") + control.getName() + (enter ? " return" : " tab"));
            return takeReturn;
        }
    };
    for (bool take : {false, true}) {
        Navigating dialog;
        dialog.takeReturn = take;
        dialog.show(false);
        // The hook receives a control object, so the focused edit has to be bound to one. START
        // stays unbound and its command shows no name.
        ZuControlEdit edit(&dialog, "host", EDIT);
        ZuWindowSystem::setFocus(edit);
        dialog.events.clear();
        ZuMessage key{edit, WM_KEYDOWN, VK_RETURN, 0};
        EXPECT_TRUE(ZuWindowSystem::isDialogMessage(dialog, key));
        std::vector<std::string> expected = take
            ? std::vector<std::string>{"next host return"}
            : std::vector<std::string>{"next host return", "command 1001/0"};
        EXPECT_EQ(dialog.events, expected) << take;
        dialog.close(0);
    }
}

TEST_F(ZuDialogTest, TabMovesAlongTheTabStopsAndWraps)
{
    RecordingDialog dialog;
    dialog.show(false);
    HWND edit = ZuWindowSystem::getDlgItem(dialog, EDIT);
    EXPECT_EQ(ZuWindowSystem::getFocus(), edit) << "WM_INITDIALOG focuses the first tab stop";
    std::vector<ZuULong> visited;
    // Four presses go from the edit to 1012, 1001 and 0, then wrap to 1002. The static text has no
    // WS_TABSTOP and is passed over.
    for (int i = 0; i < 4; ++i) {
        ZuMessage tab{ZuWindowSystem::getFocus(), WM_KEYDOWN, VK_TAB, 0};
        ZuWindowSystem::isDialogMessage(dialog, tab);
        visited.push_back(ZuWindowSystem::getRecord(ZuWindowSystem::getFocus())->id);
    }
    EXPECT_EQ(visited, (std::vector<ZuULong>{CHECK, START, NAMED, EDIT}));
    // A disabled control is skipped.
    ZuWindowSystem::enableWindow(ZuWindowSystem::getDlgItem(dialog, CHECK), false);
    ZuMessage tab{edit, WM_KEYDOWN, VK_TAB, 0};
    ZuWindowSystem::isDialogMessage(dialog, tab);
    EXPECT_EQ(ZuWindowSystem::getRecord(ZuWindowSystem::getFocus())->id, START);
    dialog.close(0);
}

TEST_F(ZuDialogTest, EditLosingFocusShowsItsTrimmedText)
{
    RecordingDialog dialog;
    dialog.show(false);
    ZuControlEdit edit(&dialog, "host", EDIT);
    struct Case {
        const char* typed;
        const char* shown;
    };
    // Space, tab and carriage return go from the ends, but a line feed stops the trimming: in the
    // third case the blank behind it stays, giving "\n x".
    for (const Case& c : {Case{"  abc\t", "abc"}, Case{"a b", "a b"}, Case{" \r\n x\r", "\n x"}}) {
        edit.setText(c.typed);
        // The edit must have the focus first, since the trimming happens when it loses it to the
        // Start button.
        ZuWindowSystem::setFocus(edit);
        ZuWindowSystem::setFocus(ZuWindowSystem::getDlgItem(dialog, START));
        ZuString text;
        edit.getText(text);
        EXPECT_STREQ(text, c.shown) << c.typed;
    }
    dialog.close(0);
}

TEST_F(ZuDialogTest, ControlsBoundToDialogItems)
{
    RecordingDialog dialog;
    dialog.show(false);
    HWND editWindow;
    {
        ZuControlEdit edit(&dialog, "host", EDIT);
        editWindow = edit;
        EXPECT_EQ(ZuControlManager::getControl(editWindow), &edit);
        EXPECT_EQ(edit.getControlId(), EDIT);
    }
    // The object went away first: it detached and left the dialog's item alone.
    EXPECT_TRUE(ZuWindowSystem::isWindow(editWindow));
    EXPECT_EQ(ZuControlManager::getControl(editWindow), nullptr);
    ZuWindowSystem::setWindowText(editWindow, "still works");
    EXPECT_STREQ(ZuWindowSystem::getWindowText(editWindow), "still works");

    ZuControlEdit bound(&dialog, "host", EDIT);
    dialog.close(0);
    // The dialog went away first: the control was unregistered with its window.
    EXPECT_EQ(ZuControlManager::getControl(editWindow), nullptr);
    EXPECT_FALSE(ZuWindowSystem::isWindow(bound));
}

TEST_F(ZuDialogTest, BindingAMissingItemThrowsBeforeRegistering)
{
    RecordingDialog dialog;
    dialog.show(false);
    try {
        // 5555 is no item of the template. An object whose constructor throws never runs its own
        // destructor, so a registration made before the throw could be left behind.
        ZuControlEdit edit(&dialog, "ghost", 5555);
        FAIL() << "no exception";
    } catch (const ZuControlException& e) {
        EXPECT_STREQ(e.getMessage(), "Cannot create GUI control ghost");
        EXPECT_EQ(e.getId(), -1);
    }
    dialog.close(0);
}

TEST_F(ZuDialogTest, NameIds)
{
    struct Case {
        const char* name;
        unsigned long id;
    };
    RecordingDialog dialog;
    dialog.show(false);
    // The id is the number after "#", read up to the first character that is no digit: "#12ab"
    // gives 12. Without "#" or without digits it is 0.
    for (const Case& c : {Case{"#1001", 1001}, Case{"host", 0}, Case{"#12ab", 12}, Case{"#", 0}}) {
        ZuControlEdit edit(&dialog, c.name, EDIT);
        EXPECT_EQ(edit.getNameId(), c.id) << c.name;
    }
    dialog.close(0);
}

TEST_F(ZuDialogTest, DialogUnitsBecomePixels)
{
    RecordingDialog dialog;
    dialog.show(false);
    RECT area;
    ZuWindowSystem::getWindowRect(ZuWindowSystem::getDlgItem(dialog, EDIT), area);
    RECT frame;
    ZuWindowSystem::getWindowRect(dialog, frame);
    // Headless base units of 8 points: 6 by 13 pixels.
    EXPECT_EQ(area.left - frame.left, 7 * 6 / 4);
    EXPECT_EQ(area.top - frame.top, 18 * 13 / 8);
    EXPECT_EQ(area.right - area.left, 100 * 6 / 4);
    EXPECT_EQ(frame.right - frame.left, 200 * 6 / 4);
    dialog.close(0);
}

TEST_F(ZuDialogTest, MessageLoopGivesKeyboardHandlingToTheFirstFifteenDialogs)
{
    std::vector<std::unique_ptr<RecordingDialog>> dialogs;
    // Five dialogs more than the limit of 15, so both sides of it are seen.
    for (int i = 0; i < 20; ++i) {
        dialogs.push_back(std::make_unique<RecordingDialog>());
        dialogs.back()->show(false);
    }
    // Return on the focused edit of each dialog: handled as a dialog key only for the first 15.
    for (auto& d : dialogs) {
        d->events.clear();
        HWND edit = ZuWindowSystem::getDlgItem(*d, EDIT);
        ZuWindowSystem::postMessage(edit, WM_KEYDOWN, VK_RETURN, 0);
    }
    ZuWindow main;
    main.create(nullptr, "main", nullptr, ZuWindow::STYLE_APPLICATION, 0, 0, 10, 10);
    // Posted after the twenty key messages, so the loop serves those first and then returns.
    ZuWindowSystem::postQuitMessage(0);
    ZuSystem::messageLoop(main, 0);
    for (size_t i = 0; i < dialogs.size(); ++i) {
        // Looks at the last event: the default button's command is there only if the loop treated
        // Return as a dialog key.
        bool pressed = !dialogs[i]->events.empty() && dialogs[i]->events.back() == "command 1001/0";
        EXPECT_EQ(pressed, i < 15) << i;
    }
    for (auto& d : dialogs)
        d->close(0);
}

}  // namespace
