/*
 * Records the state of one run in a folder. The wrapper from watch passes replies on, and the
 * first successful one is saved and starts a chain on the main queue: a delay, a script that reads
 * the page's text, then a picture of the window, with the last two repeated while no picture can
 * be made. The callbacks hold a bare pointer to the probe, so it must live until "done" is
 * written.
 */
#include "app/SmokeProbe.h"

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <malloc.h>

#include "platform/MainQueue.h"

namespace {

// Long enough for the page to draw what the reply holds.
constexpr std::chrono::milliseconds settle{2500};
// A first start on a fresh system builds its font caches before the window's
// first frame: the picture waits for it, up to 20 s.
constexpr std::chrono::milliseconds pictureRetry{500};
constexpr int pictureTries = 40;

void write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

std::unique_ptr<SmokeProbe> SmokeProbe::fromEnvironment(WebKitWebView* page, GtkWidget* window) {
    const char* folder = std::getenv("QUORVEL_SMOKE_DIR");
    if (!folder || !*folder) return nullptr;
    return std::make_unique<SmokeProbe>(folder, page, window);
}

SmokeProbe::SmokeProbe(std::filesystem::path folder, WebKitWebView* page, GtkWidget* window)
    : folder_(std::move(folder)), page_(page), window_(window) {}

Bridge::Reply SmokeProbe::watch(Bridge::Reply reply) {
    return [this, reply = std::move(reply)](const Json& result, const std::optional<std::string>& error) {
        reply(result, error);
        // The page has its reply by now. An error leaves started_ false, so a later good reply can
        // still start the probe.
        if (started_ || error) return;
        started_ = true;
        // By default dump throws on invalid UTF-8; with replace it writes U+FFFD there and the
        // file still appears.
        write(folder_ / "state.json", result.dump(-1, ' ', false, Json::error_handler_t::replace));
        MainQueue::after(settle, [this] { capture(); });
    };
}

void SmokeProbe::capture() {
    constexpr const char* text = "document.body ? document.body.innerText : ''";
    webkit_web_view_evaluate_javascript(page_, text, -1, nullptr, nullptr, nullptr, onText, this);
}

void SmokeProbe::onText(GObject* page, GAsyncResult* result, gpointer self) {
    auto* probe = static_cast<SmokeProbe*>(self);
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(page), result, &error);
    g_autofree char* text = value ? jsc_value_to_string(value) : nullptr;
    write(probe->folder_ / "page.txt", text ? text : "");
    // The count rises only after a failed picture. With 40 tries the last failure comes after 39
    // waits of 500 ms, 19.5 s, and falls through to "done" without a picture.
    if (!probe->savePicture() && ++probe->pictureTries_ < pictureTries) {
        MainQueue::after(pictureRetry, [probe] { probe->capture(); });
        return;
    }
    // The picture's buffers (a few MB) are free again, but would stay in the
    // heap of a program measured from here on.
    malloc_trim(0);
    // Written last, so whoever waits for this name finds the other writes behind it.
    write(probe->folder_ / "done", "");
}

bool SmokeProbe::savePicture() {
    const int width = gtk_widget_get_width(window_);
    const int height = gtk_widget_get_height(window_);
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(window_));
    if (width <= 0 || height <= 0 || !renderer) return false;
    g_autoptr(GdkPaintable) paintable = gtk_widget_paintable_new(window_);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    // This call consumes the snapshot, so nothing unrefs it here; the node is null when nothing
    // was drawn.
    g_autoptr(GskRenderNode) node = gtk_snapshot_free_to_node(snapshot);
    if (!node) return false;
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    g_autoptr(GdkTexture) texture = gsk_renderer_render_texture(renderer, node, &bounds);
    return texture && gdk_texture_save_to_png(texture, (folder_ / "window.png").c_str());
}
