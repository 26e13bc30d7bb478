// Panels: the background image drawn into a view's drawing context, and the scrolling client
// panel.

#include "gui/GuiTestSupport.h"
#include "gui/ZuBitmap.h"
#include "gui/ZuPanel.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace {

// Opens real windows under a headless start, sends them window messages and checks the result
// either in the pixels of an off-screen cairo surface or in scroll positions and window
// rectangles. The drawing context travels to the window as the message's WPARAM, so no screen
// output is needed. Each window subclass destroys its window in its own destructor, while the
// derived part of the object still exists.
class Panel : public ZuPanel {
public:
    void open(ZuWindowContext* parent, unsigned long width, unsigned long height)
    {
        ZuWindow::create(parent, "", this, parent != nullptr ? STYLE_CHILD : STYLE_APPLICATION, 0, 0,
                         width, height);
    }
    ~Panel() override { ZuWindow::destroy(); }
};

class ZuPanelTest : public ::testing::Test {
protected:
    void SetUp() override { guitest::startHeadless(); }
};

// Left half red, right half blue.
HBITMAP halves(int width, int height)
{
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* pixels = gdk_pixbuf_get_pixels(image);
    int stride = gdk_pixbuf_get_rowstride(image);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows may be padded, so the row offset comes from the stride and only the column
            // offset from the 3 bytes per pixel.
            guchar* p = pixels + y * stride + x * 3;
            p[0] = x < width / 2 ? 255 : 0;
            p[1] = 0;
            p[2] = x < width / 2 ? 0 : 255;
        }
    }
    return image;
}

TEST_F(ZuPanelTest, CentredImageLargerThanTheWindowShowsItsMiddle)
{
    HBITMAP source = halves(100, 20);
    ZuBitmap image(source, nullptr);
    // Gives up the reference from gdk_pixbuf_new. The image is still drawn later, so the test
    // relies on ZuBitmap not needing this one.
    g_object_unref(static_cast<GdkPixbuf*>(source));
    Panel panel;
    panel.open(nullptr, 40, 20);
    panel.setBackgroundImage(image, ZuPanel::BK_CENTER, true);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 40, 20);
    cairo_t* cr = cairo_create(surface);
    ZuWindowSystem::sendMessage(panel, WM_PAINT, reinterpret_cast<WPARAM>(cr), 0);
    // Cairo requires a flush before the surface memory is read directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    auto pixel = [&](int x, int y) {
        // The stride counts bytes, so the row is added before the cast and the column after it, in
        // 32-bit pixels. The top byte of RGB24 is unused and masked off.
        const auto* p = reinterpret_cast<const std::uint32_t*>(data + y * stride) + x;
        return *p & 0xFFFFFF;
    };
    // The window shows image columns 30 to 69: red up to the middle, blue after it.
    EXPECT_EQ(pixel(5, 10), 0xFF0000u);
    // Window column 19 is image column 30 + 19 = 49, the last red one; column 20 is image column
    // 50, the first blue one.
    EXPECT_EQ(pixel(19, 10), 0xFF0000u);
    EXPECT_EQ(pixel(20, 10), 0x0000FFu);
    EXPECT_EQ(pixel(35, 10), 0x0000FFu);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

TEST_F(ZuPanelTest, ClientPanelScrollsByPagesAndReturnsWhenEnlarged)
{
    Panel parent;
    parent.open(nullptr, 300, 300);
    struct Client : ZuPanelClient {
        ~Client() override { ZuWindow::destroy(); }
    } client;
    client.create(&parent, &client, 100, 400);
    ZuWindow child;
    // Placed at 50 in the content, so its rectangle shows whether children move with the
    // scrolling.
    child.create(&client, "", nullptr, ZuWindow::STYLE_CHILD, 0, 50, 10, 10);
    // The window shows 150 of the content's 400 pixels.
    client.resizeWindow(100, 150, false);
    const ZuPanelClient::ScrollBar& bar = client.getScrollBar(true);
    ASSERT_TRUE(bar.visible);
    EXPECT_EQ(bar.page, 150);
    ZuWindowSystem::sendMessage(client, WM_VSCROLL, ZuPanelClient::SB_PAGEDOWN, 0);
    // The scroll position is the content's offset, so it goes negative as the view moves down: one
    // page of 150 gives -150.
    EXPECT_EQ(client.getScrollY(), -150);
    ZuWindowSystem::sendMessage(client, WM_VSCROLL, ZuPanelClient::SB_PAGEDOWN, 0);
    // The range 0..400 includes both ends, so the last page starts at 400 - 150 + 1.
    EXPECT_EQ(client.getScrollY(), -251) << "the last page stops at the content's end";
    // The child has moved up with the content, to 50 - 251 = -201, above the visible area.
    EXPECT_EQ(ZuWindowSystem::getRecord(child)->rect.top, 50 - 251);
    // A line step is one pixel, from -251 to -250.
    ZuWindowSystem::sendMessage(client, WM_VSCROLL, ZuPanelClient::SB_LINEUP, 0);
    EXPECT_EQ(client.getScrollY(), -250);
    // At 500 the window is taller than the 400 of content, so the bar goes away, the offset
    // returns to 0 and the child is back at 50.
    client.resizeWindow(100, 500, false);
    EXPECT_EQ(client.getScrollY(), 0);
    EXPECT_FALSE(client.getScrollBar(true).visible);
    EXPECT_EQ(ZuWindowSystem::getRecord(child)->rect.top, 50);
}

// The colour of pixel (x, y) of a surface after WM_ERASEBKGND to window; the surface starts
// out in MARKER.
constexpr std::uint32_t MARKER = 0x123456;

std::uint32_t erasedPixel(HWND window, LRESULT& result)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 20, 10);
    cairo_t* cr = cairo_create(surface);
    // The same three bytes as MARKER, scaled to cairo's 0 to 1 range, so a pixel nobody painted
    // reads back as MARKER.
    cairo_set_source_rgb(cr, 0x12 / 255.0, 0x34 / 255.0, 0x56 / 255.0);
    cairo_paint(cr);
    result = ZuWindowSystem::sendMessage(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(cr), 0);
    cairo_surface_flush(surface);
    // Samples pixel (5, 5): five rows down, then 5 pixels of 4 bytes each.
    std::uint32_t pixel = *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface) + 5 * cairo_image_surface_get_stride(surface) + 4 * 5) & 0xFFFFFF;
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return pixel;
}

TEST_F(ZuPanelTest, EraseBackgroundFillsWithTheBrush)
{
    HBITMAP source = halves(4, 4);
    ZuBitmap image(source, nullptr);
    g_object_unref(static_cast<GdkPixbuf*>(source));
    // One way to set up a panel, with the answer and pixel expected from WM_ERASEBKGND: 1 when the
    // background was filled, 0 when it was left alone.
    struct Case {
        const char* name;
        std::function<void(Panel&)> setUp;
        LRESULT result;
        std::uint32_t pixel;
    };
    // The image is 4 by 4 with columns 0 and 1 red. Tiled from the left edge, column 5 repeats
    // column 1, hence red. Centred in 20 by 10 it would cover columns 8 to 11, so the sampled
    // pixel lies outside it and shows only whether the background was erased.
    const Case cases[] = {
        {"the colour set", [](Panel& p) { p.setColor(0, RGB(0, 200, 0)); }, 1, 0x00C800},
        {"without a brush: light grey", [](Panel&) {}, 1, 0xC0C0C0},
        {"a tiled image", [&](Panel& p) { p.setBackgroundImage(image, ZuPanel::BK_TILE, true); }, 1, 0xFF0000},
        {"an image that is not erased under", [&](Panel& p) { p.setBackgroundImage(image, ZuPanel::BK_CENTER, false); }, 0, MARKER},
    };
    for (const Case& c : cases) {
        // A new panel for each case, so no brush or image carries over from the one before.
        Panel panel;
        panel.open(nullptr, 20, 10);
        c.setUp(panel);
        LRESULT result = -1;
        std::uint32_t pixel = erasedPixel(panel, result);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(pixel, c.pixel) << c.name;
    }
}

TEST_F(ZuPanelTest, DialogBackgroundIsTheBrushOfItsColourAnswer)
{
    constexpr ZuULong TEMPLATE = 920;
    ZuDialogTemplate t;
    t.title = "Erase";
    t.width = 40;
    t.height = 20;
    // Registered before the dialogs are built, since they refer to the template by this number.
    ZuWindowSystem::addDialogTemplate(TEMPLATE, t);
    struct Dialog : ZuDialog {
        Dialog() : ZuDialog(nullptr, TEMPLATE) {}
        ~Dialog() override { ZuWindow::destroy(); }
        void onDialogInit() override {}
        void onDialogClose() override {}
    };
    Dialog plain;
    plain.show(false);
    LRESULT result = -1;
    EXPECT_EQ(erasedPixel(plain, result), MARKER) << "without a brush the view's own background stays";
    EXPECT_EQ(result, 0);
    Dialog coloured;
    coloured.show(false);
    coloured.setColor(0, RGB(0, 0, 255));
    // Blue is the low byte of a cairo RGB24 pixel, so full blue reads as 0x0000FF.
    EXPECT_EQ(erasedPixel(coloured, result), 0x0000FFu);
    EXPECT_EQ(result, 1);
}

}  // namespace
