// Panels: the background image drawn into a view's drawing context, and the scrolling client
// panel.

#include "gui/GuiTestSupport.h"
#include "gui/ZuBitmap.h"
#include "gui/ZuPanel.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace {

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
    g_object_unref(static_cast<GdkPixbuf*>(source));
    Panel panel;
    panel.open(nullptr, 40, 20);
    panel.setBackgroundImage(image, ZuPanel::BK_CENTER, true);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 40, 20);
    cairo_t* cr = cairo_create(surface);
    ZuWindowSystem::sendMessage(panel, WM_PAINT, reinterpret_cast<WPARAM>(cr), 0);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    auto pixel = [&](int x, int y) {
        const auto* p = reinterpret_cast<const std::uint32_t*>(data + y * stride) + x;
        return *p & 0xFFFFFF;
    };
    // The window shows image columns 30 to 69: red up to the middle, blue after it.
    EXPECT_EQ(pixel(5, 10), 0xFF0000u);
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
    child.create(&client, "", nullptr, ZuWindow::STYLE_CHILD, 0, 50, 10, 10);
    // The window shows 150 of the content's 400 pixels.
    client.resizeWindow(100, 150, false);
    const ZuPanelClient::ScrollBar& bar = client.getScrollBar(true);
    ASSERT_TRUE(bar.visible);
    EXPECT_EQ(bar.page, 150);
    ZuWindowSystem::sendMessage(client, WM_VSCROLL, ZuPanelClient::SB_PAGEDOWN, 0);
    EXPECT_EQ(client.getScrollY(), -150);
    ZuWindowSystem::sendMessage(client, WM_VSCROLL, ZuPanelClient::SB_PAGEDOWN, 0);
    // The range 0..400 includes both ends, so the last page starts at 400 - 150 + 1.
    EXPECT_EQ(client.getScrollY(), -251) << "the last page stops at the content's end";
    EXPECT_EQ(ZuWindowSystem::getRecord(child)->rect.top, 50 - 251);
    ZuWindowSystem::sendMessage(client, WM_VSCROLL, ZuPanelClient::SB_LINEUP, 0);
    EXPECT_EQ(client.getScrollY(), -250);
    client.resizeWindow(100, 500, false);
    EXPECT_EQ(client.getScrollY(), 0);
    EXPECT_FALSE(client.getScrollBar(true).visible);
    EXPECT_EQ(ZuWindowSystem::getRecord(child)->rect.top, 50);
}

}  // namespace
