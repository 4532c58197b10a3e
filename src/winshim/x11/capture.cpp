// Reading the screen: MIT-SHM where the server shares memory with us, else a plain GetImage.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <stdexcept>

#include "batch.hpp"

namespace winshim::x11 {

namespace {

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long top = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / top);
}

// A shared-memory segment for captures, attached on the connection it was made for.
struct Shm {
    XShmSegmentInfo info{};
    std::size_t size = 0;
    bool attached = false;
    bool refused = false;  // the server cannot share memory with us (another host, another IPC namespace)
    unsigned long connection = 0;
} g_shm;

// The segment of the current connection. That of a former connection is let go (its server may
// be gone, so it is not asked to detach); a new one is made when a capture needs it.
Shm& shm() {
    if (g_shm.connection != connection_number()) {
        if (g_shm.info.shmaddr) shmdt(g_shm.info.shmaddr);
        g_shm = Shm{};
        g_shm.connection = connection_number();
    }
    return g_shm;
}

void release_shm() {
    if (g_shm.attached && !lost()) XShmDetach(dpy(), &g_shm.info);
    if (g_shm.info.shmaddr) shmdt(g_shm.info.shmaddr);
    g_shm = Shm{{}, 0, false, g_shm.refused, g_shm.connection};
}

// A segment of at least `size` bytes that the server has attached; false where it cannot share
// memory with us (a remote server, another IPC namespace), which is then not asked again.
bool shm_segment(std::size_t size) {
    shm();
    if (g_shm.refused) return false;
    if (g_shm.attached && g_shm.size >= size) return true;
    release_shm();
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
        g_shm.refused = true;
        return false;
    }
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        g_shm.refused = true;
        return false;
    }
    g_shm.info.shmid = id;
    g_shm.info.shmaddr = static_cast<char*>(at);
    g_shm.info.readOnly = False;
    int refused = x_error_of([] { XShmAttach(dpy(), &g_shm.info); });
    // Once both sides hold it, the segment goes with the last of them.
    shmctl(id, IPC_RMID, nullptr);
    g_shm.attached = refused == 0;
    g_shm.size = size;
    if (!g_shm.attached) {
        release_shm();
        g_shm.refused = true;
    }
    return g_shm.attached;
}

// The screen's pixels in a rectangle: through shared memory where the server offers it (no copy
// through the socket), else a plain GetImage.
struct Grab {
    XImage* image = nullptr;

    Grab(int x, int y, unsigned width, unsigned height) {
        Display* d = dpy();
        int screen = DefaultScreen(d);
        if (XShmQueryExtension(d)) {
            image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &shm().info, width, height);
            if (image && shm_segment(static_cast<std::size_t>(image->bytes_per_line) * height)) {
                image->data = g_shm.info.shmaddr;
                image->obdata = reinterpret_cast<char*>(&g_shm.info);
                count_round_trip();
                if (XShmGetImage(d, root(), image, x, y, AllPlanes)) return;
            }
            drop();
        }
        count_round_trip();
        image = XGetImage(d, root(), x, y, width, height, AllPlanes, ZPixmap);
    }
    ~Grab() { drop(); }
    Grab(const Grab&) = delete;
    Grab& operator=(const Grab&) = delete;

    void drop() {
        if (!image) return;
        // The segment and its description are ours, not the image's to free.
        if (image->obdata == reinterpret_cast<char*>(&g_shm.info)) {
            image->data = nullptr;
            image->obdata = nullptr;
        }
        XDestroyImage(image);
        image = nullptr;
    }
};

}  // namespace

}  // namespace winshim::x11

namespace winshim {

using namespace x11;

Capture capture(const Rect& r) {
    return exported([&]() -> Capture {
        Capture out;
        out.width = std::max(0L, r.right - r.left);
        out.height = std::max(0L, r.bottom - r.top);
        out.bgr.assign(static_cast<std::size_t>(out.width * out.height * 3), 0);
        Batch b;
        auto screen = b.take(b.ask_geometry(root()), b.ask_origin(root()));
        if (!screen) throw std::runtime_error("the X server refused to read the screen");
        long x0 = std::max(r.left, 0L), y0 = std::max(r.top, 0L);
        long x1 = std::min(r.right, screen->right), y1 = std::min(r.bottom, screen->bottom);
        if (x1 <= x0 || y1 <= y0) return out;
        Grab grab(static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
                  static_cast<unsigned>(y1 - y0));
        XImage* image = grab.image;
        if (!image) throw std::runtime_error("the X server refused to read the screen");
        std::size_t stride = static_cast<std::size_t>(out.width) * 3;
        std::size_t left = static_cast<std::size_t>(x0 - r.left) * 3;
        bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                    image->green_mask == 0xff00 && image->blue_mask == 0xff;
        for (long y = y0; y < y1; ++y) {
            std::uint8_t* to = out.bgr.data() + static_cast<std::size_t>(y - r.top) * stride + left;
            if (bgrx) {
                // The common 24-bit visual: blue, green, red and a padding byte a pixel.
                const auto* from = reinterpret_cast<const std::uint8_t*>(image->data) +
                                   static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(image->bytes_per_line);
                for (long x = x0; x < x1; ++x, from += 4, to += 3) {
                    to[0] = from[0];
                    to[1] = from[1];
                    to[2] = from[2];
                }
                continue;
            }
            for (long x = x0; x < x1; ++x, to += 3) {
                unsigned long pixel = XGetPixel(image, static_cast<int>(x - x0), static_cast<int>(y - y0));
                to[0] = channel(pixel, image->blue_mask);
                to[1] = channel(pixel, image->green_mask);
                to[2] = channel(pixel, image->red_mask);
            }
        }
        return out;
    });
}

}  // namespace winshim
