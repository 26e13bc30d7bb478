// The control models: text, limits, check states, list and combo contents, and the kinds the
// desktop program does not use, all created as children of a plain window.

#include "gui/GuiTestSupport.h"
#include "gui/ZuBitmap.h"
#include "gui/ZuControls.h"
#include "ZuException.h"
#include "ZuFile.h"
#include "ZuSystemInfo.h"
#include "gui/ZuSystemControls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// The "no such item" result is 32 bits of ones. Where unsigned long has 64 bits, as on 64-bit
// Linux, this is not the same number as -1 converted to unsigned long.
constexpr unsigned long NONE = 0xFFFFFFFFUL;

// Each test gets a fresh 400 by 300 parent. The controls are locals of the test bodies, so they
// are destroyed before the parent, which is a member of the fixture.
class ZuControlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        guitest::startHeadless();
        parent.create(nullptr, "parent", nullptr, ZuWindow::STYLE_APPLICATION, 0, 0, 400, 300);
    }

    // Sends the characters straight to the window, so neither the focus nor the message queue
    // plays a part. The text must be well-formed UTF-8, because the lead byte alone decides how
    // many bytes are read after it.
    void type(HWND window, const char* utf8)
    {
        // One WM_CHAR per character (code point), as the keyboard delivers them.
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p != 0;) {
            unsigned cp = *p;
            int extra = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
            // Keeps the payload bits of the lead byte. For the euro sign E2 82 AC, extra is 2 and
            // the mask 0x0F, which leaves 2; the loop below then makes 130 and finally 8364, which
            // is U+20AC.
            cp &= extra == 0 ? 0x7F : (0x3F >> extra);
            ++p;
            for (int i = 0; i < extra; ++i, ++p)
                cp = (cp << 6) | (*p & 0x3F);
            ZuWindowSystem::sendMessage(window, WM_CHAR, cp, 0);
        }
    }

    ZuWindow parent;
};

TEST_F(ZuControlsTest, EditTextTypingAndLimits)
{
    struct Case {
        const char* name;
        ZuControlEdit::Style style;
        // Counted in characters; 0 sets no limit, as the cases that type freely show.
        unsigned long limit;
        bool upper;
        const char* typed;
        const char* text;
    };
    // In the case that never splits a character, the three characters take 2, 3 and 4 bytes. A
    // limit of 2 keeps the first two whole, 5 bytes in all, and refuses the third.
    const Case cases[] = {
        {"plain", ZuControlEdit::STYLE_TEXT, 0, false, "abc", "abc"},
        {"limit counts characters", ZuControlEdit::STYLE_TEXT, 3, false, "abcdef", "abc"},
        {"limit never splits a character", ZuControlEdit::STYLE_TEXT, 2, false, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC"},
        {"upper case", ZuControlEdit::STYLE_TEXT, 0, true, "ab", "AB"},
        {"upper case of every letter", ZuControlEdit::STYLE_TEXT, 0, true, "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
        {"backspace removes a whole character", ZuControlEdit::STYLE_TEXT, 0, false, "a\xE2\x82\xAC\x08", "a"},
        {"single line ignores return", ZuControlEdit::STYLE_TEXT, 0, false, "a\rb", "ab"},
        {"multi-line keeps return", ZuControlEdit::STYLE_MULTILINE, 0, false, "a\rb", "a\nb"},
    };
    for (const Case& c : cases) {
        // A new edit for each case keeps text, limit and letter case from carrying over.
        ZuControlEdit edit(&parent, "e", 0, 0, 100, 0, c.style, true);
        edit.setTextLimit(c.limit);
        edit.setUppercase(c.upper);
        type(edit, c.typed);
        ZuString text;
        edit.getText(text);
        EXPECT_STREQ(text, c.text) << c.name;
        // The length is in bytes, unlike the limit, so it is compared with the size of the UTF-8
        // text.
        EXPECT_EQ(text.length(), std::string(c.text).size()) << c.name;
    }
}

// Text the person typed, as the view reports it, takes the edit's letter case.
TEST_F(ZuControlsTest, TextFromTheViewTakesTheEditsLetterCase)
{
    struct Case {
        bool upper;
        bool lower;
        const char* typed;
        const char* text;
    };
    // Some literals are split after a hex escape because the next letter is itself a hex digit: in
    // "\x89COLE" the C would be read as part of the escape.
    const Case cases[] = {
        {true, false, "Web host", "WEB HOST"},
        {false, true, "Web Host", "web host"},
        {false, false, "Web Host", "Web Host"},
        // Every letter, each as its own capital or small letter (a sharp s has no capital of its
        // own); bytes that are no UTF-8 stay as they are.
        {true, false, "\xC3\xA9t\xC3\xA9 gr\xC3\xBC\xC3\x9F \xCF\x89 \xD0\xB4", "\xC3\x89T\xC3\x89 GR\xC3\x9C\xC3\x9F \xCE\xA9 \xD0\x94"},
        {false, true, "\xC3\x89" "COLE \xC3\x80 \xCE\xA9 \xD0\x94", "\xC3\xA9" "cole \xC3\xA0 \xCF\x89 \xD0\xB4"},
        {true, false, "a\xFF\xC3" "b", "A\xFF\xC3" "B"},
    };
    for (const Case& c : cases) {
        ZuControlEdit edit(&parent, "e", 0, 0, 100, 0, ZuControlEdit::STYLE_TEXT, true);
        edit.setUppercase(c.upper);
        edit.setLowercase(c.lower);
        // The text travels as a heap string whose address is the last argument; the test keeps no
        // pointer to it and does not free it. The edit is read right afterwards without pumping,
        // so the message must have taken full effect when the call returns.
        ZuWindowSystem::sendMessage(edit, ZU_WM_VIEWINPUT, 0, reinterpret_cast<LPARAM>(new ZuString(c.typed)));
        ZuString text;
        edit.getText(text);
        EXPECT_STREQ(text, c.text) << c.typed;
    }
}

TEST_F(ZuControlsTest, EditStateAndReading)
{
    ZuControlEdit edit(&parent, "e", 0, 0, 100, 0, ZuControlEdit::STYLE_PASSWORD, false);
    // The height was given as 0, so the control works out its own: the default font's height plus
    // 16.
    EXPECT_EQ(edit.getWindowHeight(), ZuFont::getDefaultFont().getHeight() + 16);
    EXPECT_NE(ZuWindowSystem::getRecord(edit)->style & ES_PASSWORD, 0u);
    // Starts with other text, so the check fails if getText() leaves the string untouched for an
    // empty edit.
    ZuString text("old");
    edit.getText(text);
    EXPECT_EQ(text.length(), 0u) << "an empty edit reads as an empty string";
    edit.setReadOnly(true);
    type(edit, "x");
    edit.getText(text);
    EXPECT_STREQ(text, "") << "a read-only edit takes no typing";
    edit.setReadOnly(false);
    edit.setText("0123456789");
    // The selection runs from 2 up to but not including 5, so the characters 2, 3 and 4 are
    // replaced by the dash.
    ZuWindowSystem::sendMessage(edit, EM_SETSEL, 2, 5);
    ZuWindowSystem::sendMessage(edit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("-"));
    edit.getText(text);
    EXPECT_STREQ(text, "01-56789");
    edit.setColor(RGB(1, 2, 3), RGB(4, 5, 6));
    EXPECT_EQ(edit.getBackColor(), RGB(4, 5, 6));
    EXPECT_NE(edit.getBackColorBrush(), nullptr);
    // Destroying the control also resets its colours: the background reads as white again and the
    // brush is gone.
    edit.destroy();
    EXPECT_EQ(edit.getBackColor(), 0xFFFFFFu);
    EXPECT_EQ(edit.getBackColorBrush(), nullptr);
}

TEST_F(ZuControlsTest, ButtonsCheckAndPush)
{
    ZuControlButton check(&parent, "c", "Check", 0, 0, 50, 20, ZuControlButton::STYLE_CHECKBOX);
    ZuControlButton push(&parent, "p", "Push", 0, 0, 50, 20, ZuControlButton::STYLE_PUSHBUTTON);
    EXPECT_STREQ(ZuWindowSystem::getWindowText(check), "Check");
    check.setChecked(true);
    EXPECT_TRUE(check.isChecked());
    check.setChecked(false);
    EXPECT_FALSE(check.isChecked());
    push.setPushed(true);
    EXPECT_TRUE(push.isPushed());
    // The focus adds to the button's state, and isPushed() holds for the pushed state alone, so it
    // turns false although nothing released the button.
    ZuWindowSystem::setFocus(push);
    EXPECT_FALSE(push.isPushed()) << "pushed and focused is another state";
    push.setPushed(false);
    EXPECT_FALSE(push.isPushed());
}

// List boxes and combo boxes answer the same operations through their own messages.
template <class T>
class ZuListControlTest : public ZuControlsTest {};
using ListKinds = ::testing::Types<ZuControlListBox, ZuControlComboBox>;
// The suite must be registered with its types before the first TYPED_TEST that uses it.
TYPED_TEST_SUITE(ZuListControlTest, ListKinds);

TYPED_TEST(ZuListControlTest, ContentsSelectionAndData)
{
    // The base class depends on the template parameter, so its member is found just through
    // this->.
    TypeParam list(&this->parent, "l", 0, 0, 100, 100, 0);
    int data = 0;
    EXPECT_EQ(list.addItem("beta", nullptr), 0u);
    EXPECT_EQ(list.addItem("gamma", &data), 1u);
    // The rows are now alpha, beta and gamma. The indices below follow from that: gamma, added as
    // row 1, has moved to 2 and taken its data along.
    list.setItemText(0, "alpha");
    EXPECT_EQ(list.getItemCount(), 3u) << "setItemText inserts; the old item moves down";
    ZuString text("unchanged");
    EXPECT_TRUE(list.getItemText(1, text));
    EXPECT_STREQ(text, "beta");
    // With three rows, index 3 is the first bad one.
    EXPECT_FALSE(list.getItemText(3, text));
    EXPECT_STREQ(text, "beta") << "a bad index leaves the string alone";
    EXPECT_EQ(list.getItemData(2), &data);
    EXPECT_EQ(list.getItemData(1), nullptr) << "null data leaves the word untouched";
    EXPECT_EQ(list.getItemIdx("GAMMA"), 2u) << "case-insensitive search";
    EXPECT_EQ(list.getItemIdx("gam"), NONE) << "whole texts only";
    // Without an argument the call asks for the selected row, and nothing is selected yet.
    EXPECT_EQ(list.getItemIdx(), NONE);
    list.selectItem(2);
    EXPECT_EQ(list.getItemIdx(), 2u);
    // The forms without an index read the selected row, here gamma.
    EXPECT_EQ(list.getItemData(), &data);
    EXPECT_TRUE(list.getItemText(text));
    EXPECT_STREQ(text, "gamma");
    // Removing alpha moves gamma from row 2 to row 1, and the selection must move with it instead
    // of staying on the number 2.
    list.removeItem(0);
    EXPECT_EQ(list.getItemIdx(), 1u) << "the selection follows its item";
    list.removeAll();
    EXPECT_EQ(list.getItemCount(), 0u);
    EXPECT_EQ(list.getItemIdx(), NONE);
}

TEST_F(ZuControlsTest, SortedListInsertsInOrder)
{
    ZuControlListBox list(&parent, "l", 0, 0, 100, 100, LBS_SORT);
    // The texts come in unsorted, and each is placed as it arrives: delta; Alpha, delta; Alpha,
    // charlie, delta; and at last bravo between Alpha and charlie.
    for (const char* t : {"delta", "Alpha", "charlie", "bravo"})
        list.addItem(t, nullptr);
    std::string order;
    ZuString text;
    for (unsigned long i = 0; i < list.getItemCount(); ++i) {
        list.getItemText(i, text);
        order += std::string(text) + " ";
    }
    EXPECT_EQ(order, "Alpha bravo charlie delta ");
}

TEST_F(ZuControlsTest, StaticStatusbarProgressTrackbar)
{
    ZuControlStatic label(&parent, "s", 0, 0, 100, 0, 0);
    label.setText("status");
    EXPECT_STREQ(ZuWindowSystem::getWindowText(label), "status");

    ZuControlStatusbar bar(&parent, "b", ZuControlStatusbar::STYLE_PLAIN);
    const unsigned long edges[] = {100, 200};
    bar.setParts(2, edges);
    // Part numbers start at 0, so this fills the second part and must leave the first one empty.
    bar.setText("right", 1);
    EXPECT_STREQ(bar.getText(1), "right");
    EXPECT_STREQ(bar.getText(0), "");

    ZuControlProgressBar progress(&parent, "p", 0, 0, 100, 10, 0);
    progress.setRange(0, 10);
    progress.setStepSize(4);
    progress.setPos(5);
    // One step of 4 from position 5 gives 9, still inside the range of 0 to 10.
    progress.nextStep();
    EXPECT_EQ(progress.getPos(), 9u);
    progress.setPos(50);
    EXPECT_EQ(progress.getPos(), 10u) << "the position stays in the range";

    ZuControlTrackbar track(&parent, "t", "", 0, 0, 100, 20, 0);
    track.setRange(-5, 5, 1);
    // Below the range, so the position is held at the lower end, -5.
    track.setPos(-9);
    EXPECT_EQ(track.getPos(), -5);
    // Comparing with the whole mask requires both bits; a test for non-zero would pass with one of
    // them.
    EXPECT_EQ(ZuWindowSystem::getRecord(track)->style & (TBS_AUTOTICKS | TBS_ENABLESELRANGE), TBS_AUTOTICKS | TBS_ENABLESELRANGE)
        << "style 0: a tick at every tick frequency";
    track.setTickFreq(2);
    track.setPageSize(3);
    EXPECT_EQ(ZuWindowSystem::getRecord(track)->control.tickFrequency, 2);
    EXPECT_EQ(ZuWindowSystem::getRecord(track)->control.pageSize, 3);
    ZuControlTrackbar plain(&parent, "p", "", 0, 30, 100, 20, 1);
    EXPECT_EQ(ZuWindowSystem::getRecord(plain)->style & TBS_AUTOTICKS, 0u) << "another style: ticks at the ends only";
}

TEST_F(ZuControlsTest, ListViewRowsColumnsAndSelection)
{
    ZuControlListView view(&parent, "v", 0, 0, 200, 100, ZuControlListView::STYLE_REPORT);
    EXPECT_EQ(view.getListExStyle() & ZuControlListView::LVS_EX_FULLROWSELECT,
              ZuControlListView::LVS_EX_FULLROWSELECT);
    view.insertColumn(0, 80, "Name", false);
    view.insertColumn(1, 40, "Size", true);
    EXPECT_EQ(view.getColumnCount(), 2u);
    int a = 1;
    int b = 2;
    // Both rows are inserted at 0, so a.txt pushes b.txt down: a.txt is row 0 and b.txt row 1 from
    // here on.
    view.addItem(0, "b.txt", &b);
    view.addItem(0, "a.txt", &a);
    // Fills row 1, column 1, which is the size of b.txt.
    view.setItem(1, 1, "20");
    ZuString text;
    EXPECT_TRUE(view.getItemText(1, 1, text));
    EXPECT_STREQ(text, "20");
    // A start of -1 includes row 0 in the search. With a start of 0 that row is passed over, which
    // is why &a is not found below.
    EXPECT_EQ(view.getItemIdx("B.TXT", -1), 1u);
    EXPECT_EQ(view.getItemIdx(&a, -1), 0u);
    EXPECT_EQ(view.getItemIdx(&a, 0), NONE) << "the search starts after the given row";
    EXPECT_EQ(view.getItemData(5), nullptr);
    view.selectItem(1);
    EXPECT_TRUE(view.isSelected(1));
    EXPECT_FALSE(view.isSelected(0));
    // The callback gets the rows' data words, here the addresses of the ints. Subtracting the
    // first from the second sorts in falling order, so b with 2 comes before a with 1.
    view.sortItems([](LPARAM x, LPARAM y, LPARAM) { return *reinterpret_cast<int*>(y) - *reinterpret_cast<int*>(x); }, 0);
    EXPECT_EQ(view.getItemData(0), &b);
    view.removeItem();
    EXPECT_EQ(view.getItemCount(), 1u);
    view.removeColumn(1);
    EXPECT_EQ(view.getColumnCount(), 1u);
}

TEST_F(ZuControlsTest, TabPagesKeepTheirIndices)
{
    ZuControlTab tab(&parent, "tab", 0);
    ZuWindow pages[3];
    // The pages start at 10 by 10, so the height checked later can come just from the tab's
    // fitting.
    for (auto& p : pages)
        p.create(&parent, "", nullptr, ZuWindow::STYLE_CHILD, 0, 0, 10, 10);
    for (unsigned long i = 0; i < 3; ++i)
        EXPECT_EQ(tab.addPage(i, "page", pages[i]), i);
    // Removing the middle page leaves a gap: page 2 keeps its index and index 1 gives no window.
    // Code that remembers page indices therefore stays right after a removal.
    tab.removePage(1);
    EXPECT_EQ(tab.getContentWindow(2), static_cast<HWND>(pages[2]));
    EXPECT_EQ(tab.getContentWindow(1), 0u);
    tab.setFocusPage(2);
    EXPECT_EQ(tab.getPage(), 2u);
    EXPECT_TRUE(ZuWindowSystem::isWindowVisible(pages[2]));
    RECT area;
    ZuWindowSystem::getWindowRect(pages[2], area);
    // The parent is 300 high and the strip with the tabs takes TAB_HEIGHT of it.
    EXPECT_EQ(area.bottom - area.top, 300 - ZuControlTab::TAB_HEIGHT) << "auto-fit fills the display area";
    // Changing the page must also hide the one shown before.
    tab.setFocusPage(0);
    EXPECT_FALSE(ZuWindowSystem::isWindowVisible(pages[2]));
}

TEST_F(ZuControlsTest, ToolbarAndRebar)
{
    ZuControlToolbar toolbar(&parent, "tb", 0);
    toolbar.addButton(10, 0, "Open");
    toolbar.addSeparator(8);
    // The separator counts as a button, which makes two.
    EXPECT_EQ(toolbar.getButtonCount(), 2u);
    ZuControlRebar rebar(&parent, 0);
    rebar.addControl(toolbar, "tools", 0, 50);
    EXPECT_EQ(rebar.getBandCount(), 1u);
    EXPECT_EQ(ZuWindowSystem::getRecord(rebar)->control.bands[0].minHeight, 40u)
        << "a toolbar reports height 40";
    rebar.destroy();
    EXPECT_EQ(rebar.getWindowHandle(), 0u);
}

TEST_F(ZuControlsTest, RichTextRangesAndFiles)
{
    ZuControlRichText rich(&parent, "r", 0, 0, 200, 100, ZuControlRichText::STYLE_READONLY, true);
    std::string path = "/tmp/zugui-rich-" + std::to_string(getpid()) + ".txt";
    // Longer than one read buffer and ending mid-buffer.
    std::string content(5000, 'x');
    // The text is 5003 bytes long, with a marker at its end that shows whether the last, partly
    // filled read arrived.
    content += "END";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    // The control is read-only for the user, yet loading a file from code still fills it.
    rich.loadFile(path.c_str(), false);
    std::remove(path.c_str());
    EXPECT_EQ(rich.getTextLength(), content.size());
    ZuString range;
    // The end offset is not included: 5000 to 5003 covers exactly the three marker letters.
    rich.getTextRange(range, 5000, 5003);
    EXPECT_STREQ(range, "END");
    rich.setSelection(1, 3);
    rich.getTextSelected(range);
    EXPECT_STREQ(range, "xx");
    EXPECT_THROW(rich.loadFile("/nonexistent/zugui.txt", false), ZuException);
}

}  // namespace

namespace {

// A window that keeps the EN_LINK notifications of its children.
struct LinkWatcher : ZuWindow::EventHandler {
    // Holds copies, so the tests can look at a notification after the message that carried it is
    // over.
    std::vector<ZuLinkNotify> links;
    long onWindowMessage(HWND, UINT message, WPARAM, LPARAM lParam) override
    {
        // The message is tested first because lParam is a pointer to a header just for WM_NOTIFY.
        // The code then tells that the header begins a ZuLinkNotify, which makes the second cast
        // valid.
        if (message == WM_NOTIFY && reinterpret_cast<const NMHDR*>(lParam)->code == EN_LINK) {
            links.push_back(*reinterpret_cast<const ZuLinkNotify*>(lParam));
            return 1;
        }
        return 0;
    }
};

// Returns the path even when the file could not be opened; loading it then fails in the test. The
// caller removes the file.
std::string writeTemporary(const std::string& name, const std::string& content)
{
    std::string path = "/tmp/zugui-" + std::to_string(getpid()) + "-" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    return path;
}

// The format of the byte at offset, read back through the selection.
ZuCharFormat formatAt(ZuControlRichText& rich, unsigned long offset)
{
    // This moves the control's selection and does not restore it, so a test that needs a certain
    // selection must set it after calling this function.
    rich.setSelection(offset, offset + 1);
    ZuCharFormat format;
    rich.send(EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    return format;
}

}  // namespace

TEST_F(ZuControlsTest, RichTextReadsAnRtfFileIntoFormattedText)
{
    ZuControlRichText rich(&parent, "r", 0, 0, 200, 100, ZuControlRichText::STYLE_READONLY, true);
    std::string path = writeTemporary("doc.rtf",
        "{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red200\\green0\\blue0;}"
        "\\f0\\fs24 Plain {\\b bold}\\par\\cf1\\i red caf\\u233?\\par}");
    rich.loadFile(path.c_str(), true);
    std::remove(path.c_str());
    ZuString text;
    rich.getText(text);
    EXPECT_STREQ(text, "Plain bold\nred caf\xC3\xA9\n") << "the text, not the RTF source";
    // The offsets count bytes of the resulting text: "Plain " covers 0 to 5, "bold" 6 to 9, the
    // line end is 10 and the red line starts at 11.
    ZuCharFormat plain = formatAt(rich, 0);
    ZuCharFormat bold = formatAt(rich, 6);
    ZuCharFormat red = formatAt(rich, 11);
    EXPECT_EQ(plain.effects & CFE_BOLD, 0u);
    EXPECT_NE(bold.effects & CFE_BOLD, 0u) << "\"bold\" is a bold run";
    EXPECT_EQ(formatAt(rich, 10).effects & CFE_BOLD, 0u) << "the bold run ends with its group";
    EXPECT_STREQ(bold.face, "Arial");
    EXPECT_EQ(bold.height, 240u);
    EXPECT_NE(red.effects & CFE_ITALIC, 0u);
    EXPECT_EQ(red.effects & CFE_AUTOCOLOR, 0u);
    EXPECT_EQ(red.color, RGB(200, 0, 0));
    const std::vector<ZuTextRun>& runs = ZuWindowSystem::getRecord(rich)->control.rich.getRuns();
    ASSERT_EQ(runs.size(), 4u) << "\"Plain \", \"bold\", the line end, the red line";
    EXPECT_EQ(runs[1].length, 4u);

    // Without the RTF flag the same kind of file is plain text.
    path = writeTemporary("plain.rtf", "{\\rtf1 {\\b x}}");
    // The same markup would be parsed if the flag were true; with false the braces and control
    // words must survive.
    rich.loadFile(path.c_str(), false);
    std::remove(path.c_str());
    rich.getText(text);
    EXPECT_STREQ(text, "{\\rtf1 {\\b x}}");
}

TEST_F(ZuControlsTest, RichTextLinkTypedByTheUserSendsEnLink)
{
    // Declared before the window that uses it as handler, so it is destroyed after that window.
    LinkWatcher watcher;
    ZuWindow window;
    window.create(nullptr, "links", &watcher, ZuWindow::STYLE_APPLICATION, 0, 0, 300, 200);
    ZuControlRichText rich(&window, "#1100", 0, 0, 200, 100, ZuControlRichText::STYLE_EDIT, true);
    rich.setURLDetection(true);
    // The text is typed character by character, so links must be found as it grows. The last word
    // holds "http" after another letter and does not count, which leaves two links.
    type(rich, "see http://example.org/a_(b). or www.corvane.test, xhttp://no");
    ZuString text;
    rich.getText(text);
    // A reference to the control's own list, not a copy, so it follows later changes of the text
    // or of the detection.
    const std::vector<ZuTextLink>& links = ZuWindowSystem::getRecord(rich)->control.rich.getLinks();
    ASSERT_EQ(links.size(), 2u);
    ZuString first;
    // The first link covers bytes 4 to 28. Its closing bracket stays because it pairs with one
    // inside the link, while the full stop after it is left out.
    rich.getTextRange(first, links[0].from, links[0].to);
    EXPECT_STREQ(first, "http://example.org/a_(b)") << "trailing punctuation is not part of it";
    // A click of the view on a character of the first link.
    WPARAM inside = links[0].from + 3;
    ZuWindowSystem::sendMessage(rich, ZU_WM_VIEWCLICK, inside, WM_LBUTTONDOWN);
    // The control passes the click on to its parent's handler, where the watcher stores it.
    ASSERT_EQ(watcher.links.size(), 1u);
    const ZuLinkNotify& notify = watcher.links[0];
    EXPECT_EQ(notify.header.hwndFrom, rich.getWindowHandle());
    EXPECT_EQ(notify.message, static_cast<UINT>(WM_LBUTTONDOWN));
    EXPECT_EQ(notify.from, links[0].from);
    EXPECT_EQ(notify.to, links[0].to);
    // A click beside a link, or with detection off, tells nothing.
    ZuWindowSystem::sendMessage(rich, ZU_WM_VIEWCLICK, 1, WM_LBUTTONDOWN);
    rich.setURLDetection(false);
    // The same offset as the click that was reported, so the detection setting is all that
    // differs.
    ZuWindowSystem::sendMessage(rich, ZU_WM_VIEWCLICK, inside, WM_LBUTTONDOWN);
    EXPECT_EQ(watcher.links.size(), 1u);
    rich.destroy();
}

TEST_F(ZuControlsTest, RichTextFontForTheWholeTextOrTheSelection)
{
    ZuControlRichText rich(&parent, "r", 0, 0, 200, 100, ZuControlRichText::STYLE_EDIT, true);
    rich.setText("one two three");
    ZuFont bold("Serif", 12, ZuFont::STYLE_UNDERLINE, 700, RGB(0, 0, 255));
    // Selects "two"; offsets 3 and 7, checked below, are the spaces on either side of it.
    rich.setSelection(4, 7);
    rich.setFont(bold, false);
    EXPECT_NE(formatAt(rich, 4).effects & CFE_BOLD, 0u);
    EXPECT_NE(formatAt(rich, 6).effects & CFE_UNDERLINE, 0u);
    EXPECT_EQ(formatAt(rich, 3).effects & CFE_BOLD, 0u) << "only the selection";
    EXPECT_EQ(formatAt(rich, 7).effects & CFE_BOLD, 0u) << "only the selection";
    // 12 points times 20 is 240; the 20 point font further down gives 400 in the same way.
    EXPECT_EQ(formatAt(rich, 5).height, 240u);
    EXPECT_STREQ(formatAt(rich, 5).face, "Serif");
    // Appending after an empty selection with another font: the new text takes it.
    rich.setSelection(13, 13);
    ZuFont red("Sans", 8, ZuFont::STYLE_ITALIC, 400, RGB(255, 0, 0));
    // Nothing is selected, so no existing text changes; the font is kept for the text inserted
    // next.
    rich.setFont(red, false);
    rich.replaceSelection(" four");
    // The new text starts at 13, so 15 lies inside it and 12 is the last letter of the old text.
    EXPECT_NE(formatAt(rich, 15).effects & CFE_ITALIC, 0u);
    EXPECT_EQ(formatAt(rich, 15).color, RGB(255, 0, 0));
    EXPECT_EQ(formatAt(rich, 12).effects & CFE_ITALIC, 0u);
    // The whole text.
    ZuFont large("Sans", 20, 0, 800, 0);
    rich.setFont(large, true);
    // One offset from each of the three earlier formats: untouched, bold and red italic. The new
    // font must replace them all.
    for (unsigned long at : {0ul, 5ul, 15ul}) {
        EXPECT_EQ(formatAt(rich, at).height, 400u) << at;
        EXPECT_NE(formatAt(rich, at).effects & CFE_BOLD, 0u) << "weight 800 is bold";
    }
    // Plain text mode keeps one format for all.
    rich.setPlainTextMode();
    rich.setSelection(0, 3);
    rich.setFont(red, false);
    // The font was set for offsets 0 to 3, yet offset 10 has it too, and a single run describes
    // the whole text.
    EXPECT_NE(formatAt(rich, 10).effects & CFE_ITALIC, 0u);
    EXPECT_EQ(ZuWindowSystem::getRecord(rich)->control.rich.getRuns().size(), 1u);
    rich.hideSelection(true);
    EXPECT_TRUE(ZuWindowSystem::getRecord(rich)->control.rich.hideSelection);
}

TEST_F(ZuControlsTest, ListViewImageListsAndBackground)
{
    // The image lists are declared before the views, so they outlive the controls that refer to
    // them.
    ZuImageList small;
    small.create(16, 16, 2);
    ZuImageList large;
    large.create(32, 32, 2);
    ZuControlListView report(&parent, "r", 0, 0, 200, 100, ZuControlListView::STYLE_REPORT);
    ZuControlListView icons(&parent, "i", 0, 100, 200, 100, ZuControlListView::STYLE_ICON);
    // The view type is a value within the masked bits and not a flag of its own, so it is compared
    // after masking.
    EXPECT_EQ(ZuWindowSystem::getRecord(report)->style & LVS_TYPEMASK, LVS_REPORT);
    EXPECT_NE(ZuWindowSystem::getRecord(report)->style & LVS_NOSORTHEADER, 0u);
    EXPECT_EQ(ZuWindowSystem::getRecord(icons)->style & LVS_TYPEMASK, LVS_ICON);
    report.setImageListSmall(small);
    icons.setImageListLarge(large);
    // Refers to the live model, so the checks below see each later change without fetching the
    // record again.
    const ZuControlState& reportModel = ZuWindowSystem::getRecord(report)->control;
    // The view holds the very handle of the list, not a copy of its images.
    EXPECT_EQ(reportModel.smallImages, small.getImageListHandle());
    EXPECT_EQ(reportModel.largeImages, nullptr);
    EXPECT_EQ(ZuWindowSystem::getRecord(icons)->control.largeImages, large.getImageListHandle());
    // New rows take the default image; one row gets another.
    report.setDefaultImage(1);
    report.addItem(0, "a", nullptr);
    report.addItem(1, "b", nullptr);
    // Gives row 0 image 0 in place of the default 1; row 1 must keep the default.
    report.setItemImage(0, 0);
    EXPECT_EQ(reportModel.rows[0].image, 0);
    EXPECT_EQ(reportModel.rows[1].image, 1);
    struct Case {
        const char* url;
        std::string shown;
    };
    const std::string programDir(g_systemInfo.getProgramDirectory());
    // An absolute path stays as it is, a file URL loses its scheme, and a relative path is joined
    // to the program's folder with a slash. A web address and an empty text both leave no image.
    for (const Case& c : {Case{"/srv/images/back.png", "/srv/images/back.png"}, Case{"file:///tmp/back.png", "/tmp/back.png"},
                          Case{"images/back.png", programDir + "/images/back.png"},
                          Case{"http://example.org/back.png", ""}, Case{"", ""}}) {
        report.setBkImage(c.url, true);
        EXPECT_EQ(std::string(reportModel.backImage), c.shown) << c.url << ": a local file, never fetched; a relative one in the program's folder";
        // The tiling flag is stored even when the address gives no image.
        EXPECT_TRUE(reportModel.backImageTiled);
    }
}

TEST_F(ZuControlsTest, RebarBandsHoldTheirControlsWithTheTemplatesLook)
{
    guitest::CommandRecorder handler;
    ZuWindow window;
    window.create(nullptr, "rebar", &handler, ZuWindow::STYLE_APPLICATION, 0, 0, 400, 100);
    ZuControlToolbar toolbar(&window, "tb", 0);
    ZuControlEdit edit(&window, "e", 0, 0, 80, 20, ZuControlEdit::STYLE_TEXT, true);
    ZuControlRebar rebar(&window, 0);
    rebar.adjust(0);
    rebar.addControl(toolbar, "Tools", 120, 60);
    // Called between the two addControl() calls on purpose: the first band must stay without
    // colours and the second must take them.
    rebar.setColor(RGB(255, 255, 255), RGB(0, 0, 128));
    rebar.addControl(edit, "", 0, 0);
    // A reference to the bands in the rebar's own record; it is not used after the rebar is
    // destroyed below.
    const auto& bands = ZuWindowSystem::getRecord(rebar)->control.bands;
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_EQ(ZuWindowSystem::getParent(toolbar), rebar.getWindowHandle()) << "a band's control lives in the rebar";
    EXPECT_FALSE(bands[0].hasColors) << "colours set later are for later bands";
    EXPECT_TRUE(bands[1].hasColors);
    EXPECT_EQ(bands[1].backColor, RGB(0, 0, 128));
    // Left to right: the second band starts where the first ends and reaches the right edge.
    EXPECT_EQ(bands[1].area.left, bands[0].area.right);
    EXPECT_EQ(bands[1].area.right, 400);
    // The 120 given to addControl() is the width of the control itself; the band is laid out
    // around it.
    EXPECT_EQ(bands[0].childArea.right - bands[0].childArea.left, 120);
    RECT toolbarArea;
    ZuWindowSystem::getWindowRect(toolbar, toolbarArea);
    RECT rebarArea;
    ZuWindowSystem::getWindowRect(rebar, rebarArea);
    // Both rectangles are measured from the same origin, so their difference is the toolbar's
    // place within the rebar, the measure childArea uses.
    EXPECT_EQ(toolbarArea.left - rebarArea.left, bands[0].childArea.left) << "the control sits in its band";
    // The second band has no text, so its control needs less room on the left than the one behind
    // "Tools".
    EXPECT_GT(bands[0].childArea.left, bands[1].childArea.left - bands[1].area.left) << "after the band's text";
    // A click of a band's toolbar reaches the rebar's parent.
    ZuWindowSystem::sendMessage(rebar, WM_COMMAND, MAKEWPARAM(77, BN_CLICKED), static_cast<LPARAM>(toolbar.getWindowHandle()));
    EXPECT_EQ(handler.ids, (std::vector<unsigned>{77}));
    rebar.destroy();
    // Adding the toolbar had moved it into the rebar; destroying the rebar must first hand it back
    // to the window, or it would go down with its parent.
    EXPECT_EQ(ZuWindowSystem::getParent(toolbar), window.getWindowHandle()) << "the controls outlive the rebar";
    EXPECT_TRUE(ZuWindowSystem::isWindow(edit));
}
