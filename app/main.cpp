#include "Application.h"
#include "EventStream.h"
#include "Unit1.h"

#include <cstring>

int main(int argc, char **argv)
{
    // The one option: a till program's way to the running reader's events. Any other command line is
    // ignored, as it always was.
    if (argc == 2 && std::strcmp(argv[1], "--events") == 0)
        return EventStream::follow();
    return Application::Run(argv[0], [] { return std::make_unique<TForm1>(); });
}
