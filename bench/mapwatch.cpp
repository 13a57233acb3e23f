// mapwatch TITLE TIMEOUT_MS: waits until a top-level window named TITLE is mapped on the X display and
// prints the wall-clock time of that moment (seconds since the epoch, microseconds), so a program's
// start can be timed from outside it. Prints "ready" once it listens, so the program can be started
// after that; exits 1 if no such window appears in time.
//
// A widget's window is mapped after its show event has been handled, so for the key reader the map
// comes after FormShow has opened the port.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <poll.h>

namespace {

struct Free {
    void operator()(void *p) const { std::free(p); }
};

std::string nameOf(xcb_connection_t *c, xcb_window_t window)
{
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
    const std::unique_ptr<xcb_get_property_reply_t, Free> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply)
        return {};
    return std::string(static_cast<const char *>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: mapwatch TITLE TIMEOUT_MS\n", stderr);
        return 2;
    }
    const std::string title = argv[1];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[2]));

    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fputs("mapwatch: cannot connect to the X display\n", stderr);
        return 1;
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    const std::unique_ptr<xcb_generic_error_t, Free> error(
        xcb_request_check(c, xcb_change_window_attributes_checked(c, screen->root, XCB_CW_EVENT_MASK, &mask)));
    if (error) {
        std::fputs("mapwatch: cannot watch the root window\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);

    for (;;) {
        while (const std::unique_ptr<xcb_generic_event_t, Free> event{xcb_poll_for_event(c)}) {
            if ((event->response_type & 0x7F) != XCB_MAP_NOTIFY)
                continue;
            const auto at = std::chrono::system_clock::now();
            const auto *map = reinterpret_cast<const xcb_map_notify_event_t *>(event.get());
            if (map->override_redirect || nameOf(c, map->window) != title)
                continue;
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
            std::printf("%lld.%06lld\n", static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000));
            return 0;
        }
        if (xcb_connection_has_error(c))
            return 1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 1;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}
