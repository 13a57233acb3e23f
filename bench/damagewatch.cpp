// damagewatch WINDOW SECONDS: prints the CLOCK_MONOTONIC time (ns) of every change the X server reports
// on the window WINDOW (an X window id) and on its subwindows, through the DAMAGE extension, for SECONDS
// or until SIGTERM. Prints "ready" once it watches. The benchmarks take the first change after a
// line's last byte as the moment the line reached the screen, for any program on the same display.
//
// Every drawing request is reported (raw rectangles): a level that reports only the step from nothing
// to something would have to be reset after each event, and a change made before the reset would go
// unseen.

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <poll.h>

namespace {

struct Free {
    void operator()(void *p) const { std::free(p); }
};

volatile std::sig_atomic_t stopped = 0;

extern "C" void stop(int)
{
    stopped = 1;
}

long long monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The window and all the windows inside it: a terminal draws its text in a subwindow.
void collect(xcb_connection_t *c, xcb_window_t window, std::vector<xcb_window_t> &into)
{
    into.push_back(window);
    const std::unique_ptr<xcb_query_tree_reply_t, Free> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree)
        return;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
        collect(c, children[i], into);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: damagewatch WINDOW SECONDS\n", stderr);
        return 2;
    }
    const auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
    const long long deadline = monotonicNs() + std::atoll(argv[2]) * 1'000'000'000LL;
    struct sigaction action {};
    action.sa_handler = stop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fputs("damagewatch: cannot connect to the X display\n", stderr);
        return 1;
    }
    const xcb_query_extension_reply_t *damage = xcb_get_extension_data(c, &xcb_damage_id);
    const std::unique_ptr<xcb_damage_query_version_reply_t, Free> version(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!damage || !damage->present || !version) {
        std::fputs("damagewatch: the X server has no DAMAGE extension\n", stderr);
        return 1;
    }
    std::vector<xcb_window_t> windows;
    collect(c, window, windows);
    for (const xcb_window_t w : windows) {
        const std::unique_ptr<xcb_generic_error_t, Free> error(xcb_request_check(
            c, xcb_damage_create_checked(c, xcb_generate_id(c), w, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES)));
        if (error) {
            std::fprintf(stderr, "damagewatch: cannot watch window 0x%x\n", w);
            return 1;
        }
    }
    // A new damage object reports its whole window once; a round trip brings those reports in, and
    // they are dropped.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    while (const std::unique_ptr<xcb_generic_event_t, Free> event{xcb_poll_for_event(c)}) {
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::puts("ready");

    const std::uint8_t notify = damage->first_event + XCB_DAMAGE_NOTIFY;
    while (!stopped) {
        while (const std::unique_ptr<xcb_generic_event_t, Free> event{xcb_poll_for_event(c)}) {
            if ((event->response_type & 0x7F) == notify)
                std::printf("%lld\n", monotonicNs());
        }
        if (xcb_connection_has_error(c))
            return 1;
        const long long left = deadline - monotonicNs();
        if (left <= 0)
            return 0;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left / 1'000'000 + 1));
    }
    return 0;
}
