#include "Application.h"
#include "Unit1.h"

#include <cstdio>
#include <cstring>

#ifdef KELLNER_EVENT_STREAM
#include "EventStream.h"
#endif

int main(int argc, char **argv)
{
    // The one option: a till program's way to the running reader's events. Any other command line is
    // ignored, as it always was.
    if (argc == 2 && std::strcmp(argv[1], "--events") == 0) {
#ifdef KELLNER_EVENT_STREAM
        return EventStream::follow();
#else
        std::fputs("kellnerschloss: this build offers no event stream\n", stderr);
        return 1;
#endif
    }
    return Application::Run(argv[0], [] { return std::make_unique<TForm1>(); });
}
